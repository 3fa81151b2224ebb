/*
 * Decodes raster EPS for Qt through the host library's C interface. Reading pixels and answering
 * options both go through open(), which consumes the device on its first call and keeps the bytes
 * and the opened image, so the size can be asked before the pixels. formatOf() pairs the QImage
 * format with the row layout asked of epsf_read, and intoImage() stores each delivered row. The
 * plug-in half matches a format key or peeks at the data, then hands out a handler.
 */
#include "epsplugin.h"

#include <QImage>
#include <QIODevice>
#include <QSize>
#include <QVariant>
#include <QtGlobal>

#include <cstring>

namespace {

bool isEpsKey(const QByteArray& format) {
  const QByteArray f = format.toLower();
  return f == "eps" || f == "epsf" || f == "epsi";
}

// The QImage format for a kind of image, and the row layout that fills it.
QImage::Format formatOf(const epsf_info& info, int* rows) {
  switch (info.kind) {
    case EPSF_KIND_BILEVEL: *rows = EPSF_ROWS_NATIVE; return QImage::Format_Mono;
    case EPSF_KIND_GREY: *rows = EPSF_ROWS_BYTES; return QImage::Format_Grayscale8;
    case EPSF_KIND_INDEXED: *rows = EPSF_ROWS_BYTES; return QImage::Format_Indexed8;
    case EPSF_KIND_RGB: *rows = EPSF_ROWS_NATIVE; return QImage::Format_RGB888;
    case EPSF_KIND_CMYK: *rows = EPSF_ROWS_RGB8; return QImage::Format_RGB888;
    default: *rows = EPSF_ROWS_RGB8; return QImage::Format_Invalid;
  }
}

// Copies row by row because QImage pads scan lines to 4 bytes: an RGB888 row 5 pixels wide has 15
// bytes in a 16-byte line.
int intoImage(void* user, int32_t y, const uint8_t* row, size_t bytes) {
  auto* image = static_cast<QImage*>(user);
  std::memcpy(image->scanLine(y), row, bytes);
  return 0;
}

}  // namespace

// Runs before data_ is destroyed, so the image is closed while the bytes it was opened over still
// exist.
EpsHandler::~EpsHandler() { epsf_close(image_); }

bool EpsHandler::canRead(QIODevice* device) {
  if (!device) return false;
  const QByteArray head = device->peek(256);
  if (head.startsWith("\xC5\xD0\xD3\xC6")) return true;
  if (!head.startsWith("%!PS-Adobe")) return false;
  // Ends at the earlier of LF and CR, or at the end of the peeked bytes if neither occurs. For
  // "%!PS-Adobe-3.0 EPSF-3.0" with CR LF, end becomes 24, then 23.
  qsizetype end = head.size();
  for (char c : {'\n', '\r'}) {
    const qsizetype at = head.indexOf(c);
    if (at >= 0 && at < end) end = at;
  }
  return head.left(end).contains("EPSF");
}

bool EpsHandler::canRead() const {
  if (!canRead(device())) return false;
  setFormat("eps");
  return true;
}

bool EpsHandler::open() const {
  // A failure is remembered too, since the device has been consumed and cannot be read again.
  if (tried_) return image_ != nullptr;
  tried_ = true;
  if (!device()) return false;
  data_ = device()->readAll();
  const int status = epsf_open_memory(data_.constData(), static_cast<size_t>(data_.size()),
                                      nullptr, &image_);
  if (status != EPSF_OK) {
    qWarning("EPS: %s", epsf_last_error());
    image_ = nullptr;
    data_.clear();
    return false;
  }
  return true;
}

bool EpsHandler::read(QImage* out) {
  if (!open()) return false;
  epsf_info info;
  epsf_describe(image_, &info);
  int rows = EPSF_ROWS_RGB8;
  const QImage::Format format = formatOf(info, &rows);
  QImage image;
  // allocateImage applies QImageReader's allocation limit before allocating.
  if (format == QImage::Format_Invalid ||
      !QImageIOHandler::allocateImage(QSize(info.width, info.height), format, &image))
    return false;
  if (format == QImage::Format_Mono) {
    image.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
  } else if (format == QImage::Format_Indexed8) {
    QList<QRgb> table;
    for (int i = 0; i < info.palette_size; ++i)
      table.append(qRgb(info.palette[i][0], info.palette[i][1], info.palette[i][2]));
    image.setColorTable(table);
  }
  // Decoding fills the local image, so a failure leaves *out untouched.
  const int status = epsf_read(image_, rows, intoImage, &image);
  if (status != EPSF_OK) {
    qWarning("EPS: %s", epsf_last_error());
    return false;
  }
  *out = image;
  return true;
}

bool EpsHandler::supportsOption(ImageOption option) const {
  return option == Size || option == ImageFormat;
}

QVariant EpsHandler::option(ImageOption option) const {
  if (!supportsOption(option) || !open()) return {};
  epsf_info info;
  epsf_describe(image_, &info);
  if (option == Size) return QSize(info.width, info.height);
  int rows = 0;
  return QVariant::fromValue(formatOf(info, &rows));
}

QImageIOPlugin::Capabilities EpsPlugin::capabilities(QIODevice* device,
                                                     const QByteArray& format) const {
  // A known key is accepted without touching the device; only an empty key leads to peeking.
  if (isEpsKey(format)) return CanRead;
  if (!format.isEmpty() || !device || !device->isOpen() || !device->isReadable()) return {};
  return EpsHandler::canRead(device) ? CanRead : Capabilities{};
}

QImageIOHandler* EpsPlugin::create(QIODevice* device, const QByteArray& format) const {
  auto* handler = new EpsHandler;
  handler->setDevice(device);
  handler->setFormat(format);
  return handler;
}
