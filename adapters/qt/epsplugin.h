// A Qt image-format plug-in for raster EPS files over the host library's C
// interface: QImageReader and everything built on it (QImage::load, QPixmap,
// image viewers) read raster EPS with it, without Ghostscript.
#ifndef EPSFILTER_ADAPTERS_QT_EPSPLUGIN_H
#define EPSFILTER_ADAPTERS_QT_EPSPLUGIN_H

#include <QByteArray>
#include <QImageIOHandler>
#include <QImageIOPlugin>

#include "host/epsfilter.h"

class EpsHandler : public QImageIOHandler {
 public:
  EpsHandler() = default;
  ~EpsHandler() override;
  EpsHandler(const EpsHandler&) = delete;
  EpsHandler& operator=(const EpsHandler&) = delete;

  bool canRead() const override;
  bool read(QImage* image) override;
  QVariant option(ImageOption option) const override;
  bool supportsOption(ImageOption option) const override;

  // The device starts with a raster EPS signature: "%!PS-Adobe" with
  // "EPSF" on the first line, or the DOS EPS header C5 D0 D3 C6.  Only
  // peeks.
  static bool canRead(QIODevice* device);

 private:
  // Reads the device once and opens the image over its bytes.
  bool open() const;
  mutable QByteArray data_;
  mutable epsf_image* image_ = nullptr;
  mutable bool tried_ = false;
};

class EpsPlugin : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "eps.json")
 public:
  Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
  QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override;
};

#endif
