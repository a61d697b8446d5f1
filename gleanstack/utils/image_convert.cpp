// Decoding, conversion and PNG encoding with libvips.
#include <vips/vips.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>

#include "gleanstack/utils/image.h"
#include "gleanstack/utils/image_internal.h"

namespace gleanstack::utils {
namespace {

void vips_start() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("gleanstack") != 0) vips_error_clear();
  });
}

struct Unref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using Image = std::unique_ptr<VipsImage, Unref>;
using Source = std::unique_ptr<VipsSource, Unref>;

// Loaders for bitmaps from untrusted bytes; others (ImageMagick, PDF, SVG, the raw and
// scientific formats) are never used for them.
bool bitmap_loader(std::string_view name) {
  static constexpr std::string_view kAllowed[] = {
      "jpegload_source", "pngload_source",  "gifload_source", "webpload_source",
      "tiffload_source", "heifload_source", "jxlload_source", "jp2kload_source"};
  for (std::string_view allowed : kAllowed) {
    if (name == allowed) return true;
  }
  return false;
}

// A failure of libvips: its error text is dropped.
std::nullopt_t failed() {
  vips_error_clear();
  return std::nullopt;
}

// The nickname ("pngload_source") of the loader libvips picks for the source, or empty.
std::string loader_for(VipsSource* source) {
  const char* type_name = vips_foreign_find_load_source(source);
  if (type_name == nullptr) return "";
  const char* nickname = vips_nickname_find(g_type_from_name(type_name));
  return nickname != nullptr ? nickname : "";
}

std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// Every chunk of a PNG complete and with its checksum, through IEND. The PNG decoder does not
// reliably fail on a truncated stream, so damage is found here first.
bool png_chunks_intact(std::string_view b) {
  std::size_t pos = 8;  // after the signature
  while (pos + 12 <= b.size()) {
    const std::uint32_t length = be32(b, pos);
    if (length > 0x7FFFFFFFu || b.size() - pos - 12 < length) return false;
    const std::string_view type_and_data = b.substr(pos + 4, 4 + length);
    if (crc32(type_and_data) != be32(b, pos + 8 + length)) return false;
    if (type_and_data.substr(0, 4) == "IEND") return true;
    pos += 12 + length;
  }
  return false;
}

Source memory_source(std::string_view bytes) {
  return Source(vips_source_new_from_memory(bytes.data(), bytes.size()));
}

// The first frame of a bitmap, header read only, with strict decoding on; nullptr when the
// bytes are no readable bitmap or the picture is too large.
Image open_bitmap(std::string_view bytes) {
  vips_start();
  if (bytes.empty()) return nullptr;
  Source source = memory_source(bytes);
  if (!source) return nullptr;
  const std::string loader = loader_for(source.get());
  if (!bitmap_loader(loader)) return nullptr;
  if (loader == "pngload_source" && !png_chunks_intact(bytes)) return nullptr;
  Image image(vips_image_new_from_source(source.get(), "", "fail_on", VIPS_FAIL_ON_ERROR, nullptr));
  if (!image) return nullptr;
  const std::int64_t pixels =
      static_cast<std::int64_t>(image->Xsize) * static_cast<std::int64_t>(image->Ysize);
  if (pixels <= 0 || pixels > kMaxImagePixels) return nullptr;
  return image;
}

// RGB, three 8-bit bands, alpha dropped without compositing.
Image to_rgb8(VipsImage* in) {
  VipsImage* out = nullptr;
  if (vips_colourspace(in, &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return nullptr;
  Image rgb(out);
  if (rgb->Bands > 3) {
    if (vips_extract_band(rgb.get(), &out, 0, "n", 3, nullptr) != 0) return nullptr;
    rgb.reset(out);
  }
  if (rgb->Bands != 3) return nullptr;
  if (rgb->BandFmt != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(rgb.get(), &out, nullptr) != 0) return nullptr;
    rgb.reset(out);
  }
  return rgb;
}

std::optional<std::string> encode_png(VipsImage* image) {
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_pngsave_buffer(image, &buffer, &length, "compression", 9, "filter",
                          VIPS_FOREIGN_PNG_FILTER_ALL, "strip", TRUE, nullptr) != 0) {
    return failed();
  }
  std::unique_ptr<void, decltype(&g_free)> owned(buffer, &g_free);
  return std::string(static_cast<const char*>(buffer), length);
}

// Scaled so the longer side is at most max_side (sizes cut toward zero), as an RGB PNG.
std::optional<std::string> convert(VipsImage* decoded, std::int64_t max_side) {
  Image rgb = to_rgb8(decoded);
  if (!rgb) return failed();
  const double w = rgb->Xsize;
  const double h = rgb->Ysize;
  const double scale = std::min(1.0, static_cast<double>(max_side) / std::max(w, h));
  if (scale < 1.0) {
    const double target_w = std::trunc(w * scale);
    const double target_h = std::trunc(h * scale);
    if (target_w < 1 || target_h < 1) return std::nullopt;
    VipsImage* out = nullptr;
    if (vips_resize(rgb.get(), &out, target_w / w, "vscale", target_h / h, "kernel",
                    VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
      return failed();
    }
    Image resized(out);
    if (resized->Xsize != static_cast<int>(target_w) ||
        resized->Ysize != static_cast<int>(target_h)) {
      // Sizes are exact: crop or fail rather than round differently.
      if (resized->Xsize < target_w || resized->Ysize < target_h) return std::nullopt;
      if (vips_crop(resized.get(), &out, 0, 0, static_cast<int>(target_w),
                    static_cast<int>(target_h), nullptr) != 0) {
        return failed();
      }
      resized.reset(out);
    }
    rgb = std::move(resized);
  }
  return encode_png(rgb.get());
}

bool svg_loader_present() { return vips_type_find("VipsOperation", "svgload_source") != 0; }

}  // namespace

std::optional<std::string> _bytes_to_png(std::string_view b, std::int64_t max_side) {
  Image decoded = open_bitmap(b);
  if (!decoded) return failed();
  auto png = convert(decoded.get(), max_side);
  if (!png || png->empty()) return failed();
  return png;
}

std::optional<std::string> _svg_to_png(std::string_view svg_bytes, std::int64_t max_side) {
  vips_start();
  if (svg_bytes.empty() || max_side <= 0 || !svg_loader_present()) return std::nullopt;
  Source source = memory_source(svg_bytes);
  if (!source) return failed();
  if (loader_for(source.get()) != "svgload_source") return failed();

  // The drawing's own size first, then the render at max_side pixels wide.
  Image natural(vips_image_new_from_source(source.get(), "", nullptr));
  if (!natural || natural->Xsize <= 0 || natural->Ysize <= 0) return failed();
  const double scale = static_cast<double>(max_side) / natural->Xsize;
  const double render_h = std::ceil(natural->Ysize * scale);
  if (static_cast<double>(max_side) * render_h > static_cast<double>(kMaxImagePixels)) {
    return std::nullopt;
  }
  Source again = memory_source(svg_bytes);
  VipsImage* out = nullptr;
  if (!again || vips_svgload_source(again.get(), &out, "scale", scale, "fail_on",
                                    VIPS_FAIL_ON_ERROR, nullptr) != 0) {
    return failed();
  }
  Image rendered(out);
  // Rendered pixels, once, in memory: both the conversion and the fallback read them.
  Image pixels(vips_image_copy_memory(rendered.get()));
  if (!pixels) return failed();
  if (auto png = convert(pixels.get(), max_side); png && !png->empty()) return png;
  vips_error_clear();
  if (auto own = encode_png(pixels.get()); own && !own->empty()) return own;
  return failed();
}

bool codec_verifies(std::string_view bytes) {
  Image image = open_bitmap(bytes);
  if (!image) {
    vips_error_clear();
    return false;
  }
  return true;
}

}  // namespace gleanstack::utils
