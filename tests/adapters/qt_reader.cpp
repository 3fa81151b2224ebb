// The Qt image plug-in in Qt: QImageReader, with the plug-in found only
// through QT_PLUGIN_PATH (the library paths are set to it alone, so no
// system plug-in can answer), reads every kind of fixture pixel for pixel
// into the QImage format for its kind, by file name and by content; hostile
// files give a null QImage and a reader error, never a crash.
//
//   qt_reader FIXTURE_DIR HOSTILE_LIST      (HOSTILE_LIST "-": none)
#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdio>

namespace {

int failures = 0;

void fail(const QString& words) {
  std::printf("FAIL: %s\n", qPrintable(words));
  ++failures;
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QImage::Format formatFor(const QString& kind) {
  if (kind == "bilevel") return QImage::Format_Mono;
  if (kind == "grey") return QImage::Format_Grayscale8;
  if (kind == "indexed") return QImage::Format_Indexed8;
  return QImage::Format_RGB888;  // rgb, and cmyk converted
}

void compare(const QJsonObject& r, const QImage& image, const QString& how) {
  const QString name = r["name"].toString() + " " + how;
  const int w = r["width"].toInt(), h = r["height"].toInt();
  if (image.isNull()) return fail(name + ": null image");
  if (image.size() != QSize(w, h))
    return fail(name + QString(": size %1x%2").arg(image.width()).arg(image.height()));
  const QString kind = r["kind"].toString();
  if (image.format() != formatFor(kind))
    return fail(name + QString(": format %1").arg(int(image.format())));
  const QByteArray rgb = readAll(r["rgb"].toString());
  const QByteArray levels = readAll(r["levels"].toString());
  int wrong = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int i = y * w + x;
      const QRgb want = qRgb(uchar(rgb[3 * i]), uchar(rgb[3 * i + 1]), uchar(rgb[3 * i + 2]));
      bool ok = image.pixel(x, y) == want;
      if (kind == "indexed") ok = ok && image.pixelIndex(x, y) == uchar(levels[i]);
      if (kind == "bilevel") ok = ok && image.pixelIndex(x, y) == (uchar(levels[i]) ? 1 : 0);
      wrong += ok ? 0 : 1;
    }
  }
  if (wrong) fail(name + QString(": %1 of %2 pixels differ").arg(wrong).arg(w * h));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FIXTURE_DIR HOSTILE_LIST\n", argv[0]);
    return 2;
  }
  // Only the private plug-in path, before anything looks for plug-ins.
  const QStringList privatePaths =
      QString::fromLocal8Bit(qgetenv("QT_PLUGIN_PATH")).split(':', Qt::SkipEmptyParts);
  if (privatePaths.isEmpty()) {
    std::fprintf(stderr, "QT_PLUGIN_PATH is not set\n");
    return 2;
  }
  QCoreApplication::setLibraryPaths(privatePaths);
  // No window system: decoding needs none, and the private paths hold no
  // platform plug-in.
  QCoreApplication app(argc, argv);
  QCoreApplication::setLibraryPaths(privatePaths);

  if (!QImageReader::supportedImageFormats().contains("eps"))
    fail("QImageReader does not know eps");

  const QJsonArray records =
      QJsonDocument::fromJson(readAll(QString(argv[1]) + "/manifest.json")).array();
  if (records.isEmpty()) fail("no fixtures");
  for (const QJsonValue& v : records) {
    const QJsonObject r = v.toObject();
    const QString path = r["path"].toString();
    QImageReader byName(path);
    if (byName.format() != "eps") fail(r["name"].toString() + ": format " + byName.format());
    if (byName.size() != QSize(r["width"].toInt(), r["height"].toInt()))
      fail(r["name"].toString() + ": the reader's size option is wrong");
    compare(r, byName.read(), "by name");

    QByteArray data = readAll(path);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader byContent(&buffer);
    compare(r, byContent.read(), "by content");
    compare(r, QImage(path), "QImage(path)");
  }
  std::printf("read %d files three ways\n", int(records.size()));

  if (QByteArray(argv[2]) == "-") return failures ? 1 : 0;
  int refused = 0, read = 0;
  const QStringList hostile =
      QString::fromLocal8Bit(readAll(argv[2])).split('\n', Qt::SkipEmptyParts);
  for (const QString& path : hostile) {
    QImageReader reader(path, "eps");
    const QImage image = reader.read();
    if (image.isNull()) {
      ++refused;
      if (reader.error() == QImageReader::UnknownError && reader.errorString().isEmpty())
        fail(path + ": null image without an error");
    } else {
      ++read;
      if (image.width() <= 0 || image.height() <= 0) fail(path + ": an empty image");
    }
  }
  std::printf("hostile: %d refused with a null QImage, %d read\n", refused, read);
  if (refused < 20) fail("too few refusals");
  return failures ? 1 : 0;
}
