// Draws the application icon and writes the files packaging/ carries:
// quelvar.ico (16 to 256 pixels, PNG entries) and quelvar.png (256 pixels).
//   quelvar-icon OUT_DIR
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <cstdio>
#include <vector>

namespace {

// A screen inside the ring of a Q whose tail reaches out of it: a desk seen
// from elsewhere. Drawn at any size from the same proportions.
QImage draw_icon(int size) {
  // Premultiplied ARGB filled with transparent pixels keeps everything outside the rounded square
  // see-through in both the ICO entries and the PNG.
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // All coordinates below are in a 256-unit design square. Scaling by size/256 lets one drawing
  // serve every size: at 16 pixels each unit becomes 0.0625 pixels, and at 256 pixels the scale is
  // 1.
  p.scale(size / 256.0, size / 256.0);

  QLinearGradient background(0, 0, 0, 256);
  background.setColorAt(0, QColor("#242832"));
  background.setColorAt(1, QColor("#0E0F14"));
  p.setPen(Qt::NoPen);
  p.setBrush(background);
  // An 8-unit margin on every side: 8 + 240 = 248, so 8 units are also left at the far edges.
  p.drawRoundedRect(QRectF(8, 8, 240, 240), 52, 52);

  QLinearGradient accent(40, 40, 216, 216);
  accent.setColorAt(0, QColor("#5CE3F2"));
  accent.setColorAt(1, QColor("#28B8C9"));
  // The round cap rounds the outer end of the tail line drawn with the same pen.
  QPen ring(QBrush(accent), 22, Qt::SolidLine, Qt::RoundCap);
  p.setPen(ring);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(120, 120), 72, 72);
  // The tail starts about 59 units from the ring's centre (42√2). That is just inside the stroke's
  // inner edge at 72 − 11 = 61, so with its round cap it joins the ring without a gap.
  p.drawLine(QPointF(162, 162), QPointF(206, 206));

  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#38D6E8"));
  // Screen, stem and base are all centred on x = 120, the ring's centre. The stem begins at the
  // screen's bottom edge (138) and overlaps the base by 2 units (146 to 148).
  p.drawRoundedRect(QRectF(88, 96, 64, 42), 7, 7);
  p.drawRect(QRectF(114, 138, 12, 10));
  p.drawRoundedRect(QRectF(100, 146, 40, 7), 3, 3);
  return image;
}

QByteArray png_bytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // The PNG is encoded into memory so the same bytes can be embedded in the ICO or written out as
  // they are.
  image.save(&buffer, "PNG");
  return bytes;
}

void put_u16(QByteArray& out, unsigned value) {
  // Little-endian, low byte first: 0x0120 is written as 0x20 then 0x01.
  out.append(static_cast<char>(value & 0xff));
  out.append(static_cast<char>((value >> 8) & 0xff));
}

void put_u32(QByteArray& out, unsigned value) {
  // Two little-endian halves, low half first, so 0x00010002 becomes 02 00 01 00.
  put_u16(out, value & 0xffff);
  put_u16(out, value >> 16);
}

// An ICO file whose entries hold PNG data, which every current reader accepts.
QByteArray ico_bytes(const std::vector<int>& sizes) {
  std::vector<QByteArray> images;
  for (int size : sizes) images.push_back(png_bytes(draw_icon(size)));
  QByteArray out;
  // The 6-byte ICO header is reserved 0, type 1 (icon), then the image count.
  put_u16(out, 0);
  put_u16(out, 1);
  put_u16(out, static_cast<unsigned>(sizes.size()));
  // Image data begins after the header and one 16-byte directory entry per image. For the six
  // sizes main asks for, that is 6 + 96 = 102.
  unsigned offset = 6 + 16 * static_cast<unsigned>(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The width and height bytes cannot hold 256, so the ICO format writes 0 for it.
    const unsigned dimension = sizes[i] >= 256 ? 0 : static_cast<unsigned>(sizes[i]);
    out.append(static_cast<char>(dimension));
    out.append(static_cast<char>(dimension));
    out.append('\0');  // no palette
    out.append('\0');
    put_u16(out, 1);   // planes
    put_u16(out, 32);  // bits per pixel
    put_u32(out, static_cast<unsigned>(images[i].size()));
    put_u32(out, offset);
    offset += static_cast<unsigned>(images[i].size());
  }
  // The images are appended in the same order as their entries, which keeps each accumulated
  // offset pointing at the right image.
  for (const QByteArray& image : images) out.append(image);
  return out;
}

bool write_file(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  // This must be set before QGuiApplication is constructed, so the tool runs without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fputs("usage: quelvar-icon OUT_DIR\n", stderr);
    return 2;
  }
  const QDir out(QString::fromLocal8Bit(argv[1]));
  // mkpath(".") creates OUT_DIR and any missing parents. The || chain stops at the first failure,
  // so the PNG is not attempted once the ICO fails.
  if (!out.mkpath(QStringLiteral(".")) ||
      !write_file(out.filePath(QStringLiteral("quelvar.ico")),
                  ico_bytes({16, 24, 32, 48, 64, 256})) ||
      !write_file(out.filePath(QStringLiteral("quelvar.png")), png_bytes(draw_icon(256)))) {
    std::fputs("quelvar-icon: cannot write the icon files\n", stderr);
    return 1;
  }
  return 0;
}
