// Where the tray's windows go and how they look, without a screen: the screen edge nearest the
// icon, a window placed beside the icon (settings dialog, notices), the tooltip's place and
// colours, the DPI from the X resources, and text cut to a number of UTF-16 units.
#pragma once

#include "agent/tray/settings_dialog_state.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cv_agent {

enum class ScreenEdge { Left, Top, Right, Bottom };

struct TrayPoint {
    int x = 0, y = 0;
};

// The screen edge nearest the centre of `icon` (the panel holding the tray icon, or the icon); ties go to the
// bottom, then right, top, left.
ScreenEdge nearestScreenEdge(const LayoutRect& icon, int screenWidth, int screenHeight);

// The top-left corner of a width × height window beside the icon, 8 dpx away on the side away
// from `edge`, centred on the icon the other way; without an icon in the work area's
// bottom-right corner at a margin of 12 dpx. Kept inside the work area.
TrayPoint placeNearTrayIcon(const std::optional<LayoutRect>& icon, ScreenEdge edge, const LayoutRect& workArea, int width,
                        int height, int dpi);

// The tooltip's corner: centred on the icon, 4 dpx above it (below when the icon lies above the
// work area's top, or `panelAtTop` says its panel is at the screen's top); without an icon the
// cursor plus (12, 18) dpx; none without either. Kept inside the work area.
std::optional<TrayPoint> placeTooltip(const std::optional<LayoutRect>& icon, const std::optional<TrayPoint>& cursor,
                                      const LayoutRect& workArea, int width, int height, int dpi,
                                      bool panelAtTop = false);

struct TooltipColors {
    uint32_t background, border, text;   // 0xRRGGBB
};
// Dark when the GTK theme name ends in ":dark", else light.
TooltipColors tooltipColors(const std::string& gtkTheme);

// Xft.dpi of the resource manager text, rounded; 96 when absent or not a positive number.
int dpiFromXftResource(const std::string& resources);

// The longest prefix of UTF-8 `text` that is at most `maxUnits` UTF-16 units, never splitting a
// character; invalid bytes count as one unit each.
std::string cutUtf16Units(const std::string& text, size_t maxUnits);

} // namespace cv_agent
