// A strip of pictures for a person to look at: the same small region cut from several PNG
// screenshots, enlarged without smoothing, side by side (gdk-pixbuf).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <vector>

namespace qm::test {

struct Region {
  int x = 0, y = 0, width = 0, height = 0;
};

// False when a picture cannot be read or the strip cannot be written.
inline bool write_frame_strip(const std::vector<std::string>& pngs, Region region, int zoom, const std::string& path) {
  const int w = region.width * zoom, h = region.height * zoom;
  GdkPixbuf* strip = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w * static_cast<int>(pngs.size()), h);
  bool ok = strip != nullptr;
  for (size_t i = 0; ok && i < pngs.size(); ++i) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ok = loader &&
         gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(pngs[i].data()), pngs[i].size(), nullptr) &&
         gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* frame = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    ok = frame && region.x + region.width <= gdk_pixbuf_get_width(frame) &&
         region.y + region.height <= gdk_pixbuf_get_height(frame);
    if (ok)
      gdk_pixbuf_scale(frame, strip, static_cast<int>(i) * w, 0, w, h,
                       static_cast<double>(static_cast<int>(i) * w - region.x * zoom),
                       -static_cast<double>(region.y * zoom), zoom, zoom, GDK_INTERP_NEAREST);
    if (loader) g_object_unref(loader);
  }
  ok = ok && gdk_pixbuf_save(strip, path.c_str(), "png", nullptr, nullptr);
  if (strip) g_object_unref(strip);
  return ok;
}

}  // namespace qm::test
