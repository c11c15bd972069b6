#include "agent/tray/tray_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace cv_agent {

ScreenEdge nearestScreenEdge(const LayoutRect& icon, int screenWidth, int screenHeight) {
    const int cx = icon.x + icon.w / 2, cy = icon.y + icon.h / 2;
    const int left = cx, top = cy, right = screenWidth - cx, bottom = screenHeight - cy;
    ScreenEdge edge = ScreenEdge::Bottom;
    int best = bottom;
    if (right < best) { edge = ScreenEdge::Right; best = right; }
    if (top < best) { edge = ScreenEdge::Top; best = top; }
    if (left < best) { edge = ScreenEdge::Left; best = left; }
    return edge;
}

namespace {

void clampInto(TrayPoint& p, int width, int height, const LayoutRect& area) {
    if (width >= area.w || p.x < area.x) p.x = area.x;
    else if (p.x + width > area.x + area.w) p.x = area.x + area.w - width;
    if (height >= area.h || p.y < area.y) p.y = area.y;
    else if (p.y + height > area.y + area.h) p.y = area.y + area.h - height;
}

} // namespace

TrayPoint placeNearTrayIcon(const std::optional<LayoutRect>& icon, ScreenEdge edge, const LayoutRect& area, int width,
                        int height, int dpi) {
    TrayPoint p;
    if (icon) {
        const int gap = dpx(8, dpi);
        p.x = icon->x + (icon->w - width) / 2;
        p.y = icon->y + (icon->h - height) / 2;
        switch (edge) {
        case ScreenEdge::Left: p.x = icon->x + icon->w + gap; break;
        case ScreenEdge::Top: p.y = icon->y + icon->h + gap; break;
        case ScreenEdge::Right: p.x = icon->x - gap - width; break;
        case ScreenEdge::Bottom: p.y = icon->y - gap - height; break;
        }
    } else {
        const int margin = dpx(12, dpi);
        p.x = area.x + area.w - margin - width;
        p.y = area.y + area.h - margin - height;
    }
    clampInto(p, width, height, area);
    return p;
}

std::optional<TrayPoint> placeTooltip(const std::optional<LayoutRect>& icon, const std::optional<TrayPoint>& cursor,
                                      const LayoutRect& area, int width, int height, int dpi, bool panelAtTop) {
    TrayPoint p;
    const int gap = dpx(4, dpi);
    if (icon) {
        p.x = icon->x + (icon->w - width) / 2;
        p.y = (panelAtTop || icon->y < area.y) ? icon->y + icon->h + gap : icon->y - gap - height;
    } else if (cursor) {
        p.x = cursor->x + dpx(12, dpi);
        p.y = cursor->y + dpx(18, dpi);
    } else {
        return std::nullopt;
    }
    if (p.x + width > area.x + area.w) p.x = area.x + area.w - width;
    if (p.y + height > area.y + area.h) p.y = area.y + area.h - height;
    if (p.x < area.x) p.x = area.x;
    if (p.y < area.y) p.y = area.y;
    return p;
}

TooltipColors tooltipColors(const std::string& gtkTheme) {
    const std::string dark = ":dark";
    if (gtkTheme.size() >= dark.size() && gtkTheme.compare(gtkTheme.size() - dark.size(), dark.size(), dark) == 0)
        return {0x2B2B2B, 0x464646, 0xF0F0F0};
    return {0xF9F9F9, 0xC8C8C8, 0x1C1C1C};
}

int dpiFromXftResource(const std::string& resources) {
    std::istringstream in(resources);
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "Xft.dpi:";
        if (line.compare(0, key.size(), key) != 0) continue;
        const char* begin = line.c_str() + key.size();
        char* end = nullptr;
        const double v = std::strtod(begin, &end);
        if (end == begin || !(v > 0) || v > 10000) return 96;
        return static_cast<int>(std::lround(v));
    }
    return 96;
}

std::string cutUtf16Units(const std::string& text, size_t maxUnits) {
    size_t units = 0, i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = 1, need = 1;
        if (c >= 0xF0 && c <= 0xF4) { len = 4; need = 2; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; }
        else if (c >= 0xC2 && c <= 0xDF) { len = 2; }
        // A truncated or malformed sequence counts byte by byte.
        if (len > 1) {
            if (i + len > text.size()) len = 1, need = 1;
            else
                for (size_t k = 1; k < len; ++k)
                    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) { len = 1; need = 1; break; }
        }
        if (units + need > maxUnits) break;
        units += need;
        i += len;
    }
    return text.substr(0, i);
}

} // namespace cv_agent
