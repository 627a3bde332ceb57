#include "ui/outer_frame.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace paddleball {
namespace {

// The physical outer size of the X11 window `id`: its geometry plus the
// frame extents the window manager has set; nothing when either is not
// known.
std::optional<QSize> X11OuterPixels(xcb_connection_t* connection, xcb_window_t id) {
  static const char kExtents[] = "_NET_FRAME_EXTENTS";
  const xcb_get_geometry_cookie_t geometry_cookie = xcb_get_geometry(connection, id);
  const xcb_intern_atom_cookie_t atom_cookie =
      xcb_intern_atom(connection, 1, std::strlen(kExtents), kExtents);
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection, geometry_cookie, nullptr);
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, atom_cookie, nullptr);
  std::optional<QSize> size;
  if (geometry != nullptr && atom != nullptr && atom->atom != XCB_ATOM_NONE) {
    const xcb_get_property_cookie_t property_cookie =
        xcb_get_property(connection, 0, id, atom->atom, XCB_ATOM_CARDINAL, 0, 4);
    xcb_get_property_reply_t* property =
        xcb_get_property_reply(connection, property_cookie, nullptr);
    if (property != nullptr && property->format == 32 &&
        xcb_get_property_value_length(property) == 16) {
      // left, right, top, bottom
      const auto* extents = static_cast<const uint32_t*>(xcb_get_property_value(property));
      size = QSize(geometry->width + static_cast<int>(extents[0] + extents[1]),
                   geometry->height + static_cast<int>(extents[2] + extents[3]));
    }
    std::free(property);
  }
  std::free(geometry);
  std::free(atom);
  return size;
}

// Physical pixels to logical units, rounded up. A hair is taken off first,
// so that a size that is a whole number of units in exact arithmetic does
// not round up for the error of the division.
int UnitsRoundedUp(int pixels, double scale) {
  return static_cast<int>(std::ceil(pixels / scale - 1e-9));
}

}  // namespace

QSize OuterSize(const QWidget& window) {
  const QWindow* native = window.windowHandle();
  if (native == nullptr) return window.frameGeometry().size();
  // Only on the xcb platform: another one (offscreen) may answer for X11
  // too, without a connection of its own.
  auto* x11 = QGuiApplication::platformName() == QLatin1String("xcb")
                  ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                  : nullptr;
  if (x11 != nullptr && x11->connection() != nullptr) {
    const std::optional<QSize> pixels =
        X11OuterPixels(x11->connection(), static_cast<xcb_window_t>(native->winId()));
    if (pixels) {
      const double scale = native->devicePixelRatio();
      return QSize(UnitsRoundedUp(pixels->width(), scale), UnitsRoundedUp(pixels->height(), scale));
    }
  }
  return native->frameGeometry().size();
}

}  // namespace paddleball
