// Placement beside the icon for the four panel edges and the clamps, the tooltip's place and
// colours, the DPI of the X resources, and cuts in UTF-16 units.
#include "agent/tray/tray_geometry.h"

#include <gtest/gtest.h>

using namespace cv_agent;

TEST(TrayGeometry, NearestScreenEdge) {
    EXPECT_EQ(nearestScreenEdge({1250, 775, 22, 22}, 1280, 800), ScreenEdge::Bottom);
    EXPECT_EQ(nearestScreenEdge({1250, 2, 22, 22}, 1280, 800), ScreenEdge::Top);
    EXPECT_EQ(nearestScreenEdge({2, 400, 22, 22}, 1280, 800), ScreenEdge::Left);
    EXPECT_EQ(nearestScreenEdge({1256, 400, 22, 22}, 1280, 800), ScreenEdge::Right);
}

TEST(TrayGeometry, PlaceNearIconForEachEdge) {
    struct Row {
        LayoutRect icon;
        ScreenEdge edge;
        LayoutRect area;
        int x, y;
    };
    const Row rows[] = {
        // Bottom panel: 8 px above the icon, centred on it.
        {{600, 776, 24, 24}, ScreenEdge::Bottom, {0, 0, 1280, 772}, 600 + 12 - 100, 776 - 8 - 150},
        // Top panel: 8 px below.
        {{600, 0, 24, 24}, ScreenEdge::Top, {0, 28, 1280, 772}, 512, 32},
        // Left panel: right of the icon, vertically centred.
        {{0, 400, 24, 24}, ScreenEdge::Left, {28, 0, 1252, 800}, 32, 400 + 12 - 75},
        // Right panel: left of the icon.
        {{1256, 400, 24, 24}, ScreenEdge::Right, {0, 0, 1252, 800}, 1256 - 8 - 200, 337},
        // Clamps: near the right end of a bottom panel the window ends at the area's right edge.
        {{1250, 776, 24, 24}, ScreenEdge::Bottom, {0, 0, 1280, 772}, 1080, 618},
        // A left panel's icon near the bottom: moved up to end at the bottom.
        {{0, 780, 20, 20}, ScreenEdge::Left, {28, 0, 1252, 800}, 28, 650},
    };
    for (const Row& r : rows) {
        const TrayPoint p = placeNearTrayIcon(r.icon, r.edge, r.area, 200, 150, 96);
        EXPECT_EQ(p.x, r.x);
        EXPECT_EQ(p.y, r.y);
    }
    // 144 dpi: the gap is 12 px.
    const TrayPoint hi = placeNearTrayIcon(LayoutRect{600, 776, 24, 24}, ScreenEdge::Bottom, {0, 0, 1280, 772}, 200, 150, 144);
    EXPECT_EQ(hi.y, 776 - 12 - 150);
}

TEST(TrayGeometry, PlaceWithoutIconAndOversizedWindows) {
    // No icon: the work area's bottom-right corner at 12 dpx.
    TrayPoint p = placeNearTrayIcon(std::nullopt, ScreenEdge::Bottom, {0, 0, 1280, 772}, 200, 150, 96);
    EXPECT_EQ(p.x, 1280 - 12 - 200);
    EXPECT_EQ(p.y, 772 - 12 - 150);
    // Wider and taller than the area: the top-left corner.
    p = placeNearTrayIcon(LayoutRect{600, 776, 24, 24}, ScreenEdge::Bottom, {10, 20, 300, 200}, 400, 250, 96);
    EXPECT_EQ(p.x, 10);
    EXPECT_EQ(p.y, 20);
    // Left of the area: moved to its left edge.
    p = placeNearTrayIcon(LayoutRect{0, 776, 24, 24}, ScreenEdge::Bottom, {0, 0, 1280, 772}, 200, 150, 96);
    EXPECT_EQ(p.x, 0);
}

TEST(TrayGeometry, TooltipPlacement) {
    const LayoutRect area{0, 0, 1280, 772};
    // Above the icon, centred, 4 px away.
    auto p = placeTooltip(LayoutRect{600, 776, 24, 24}, std::nullopt, area, 100, 30, 96);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, 562);
    EXPECT_EQ(p->y, 742);
    // A top panel (the icon above the area): below it.
    p = placeTooltip(LayoutRect{600, 0, 24, 24}, std::nullopt, LayoutRect{0, 28, 1280, 772}, 100, 30, 96);
    EXPECT_EQ(p->y, 28);
    // A top panel inside the work area (no strut): below it as well.
    p = placeTooltip(LayoutRect{600, 1, 24, 24}, std::nullopt, area, 100, 30, 96, true);
    EXPECT_EQ(p->y, 29);
    // Clamped at the right edge.
    p = placeTooltip(LayoutRect{1260, 776, 20, 24}, std::nullopt, area, 100, 30, 96);
    EXPECT_EQ(p->x, 1180);
    // Without an icon: the cursor plus (12, 18) dpx; without a cursor: nowhere.
    p = placeTooltip(std::nullopt, TrayPoint{100, 100}, area, 100, 30, 144);
    EXPECT_EQ(p->x, 118);
    EXPECT_EQ(p->y, 127);
    EXPECT_FALSE(placeTooltip(std::nullopt, std::nullopt, area, 100, 30, 96));
}

TEST(TrayGeometry, TooltipColours) {
    const TooltipColors light = tooltipColors("");
    EXPECT_EQ(light.background, 0xF9F9F9u);
    EXPECT_EQ(light.border, 0xC8C8C8u);
    EXPECT_EQ(light.text, 0x1C1C1Cu);
    const TooltipColors dark = tooltipColors("Adwaita:dark");
    EXPECT_EQ(dark.background, 0x2B2B2Bu);
    EXPECT_EQ(dark.border, 0x464646u);
    EXPECT_EQ(dark.text, 0xF0F0F0u);
    EXPECT_EQ(tooltipColors("Adwaita-dark").background, 0xF9F9F9u);
}

TEST(TrayGeometry, DpiFromResources) {
    EXPECT_EQ(dpiFromXftResource(""), 96);
    EXPECT_EQ(dpiFromXftResource("Xft.antialias:\t1\nXft.dpi:\t144\n"), 144);
    EXPECT_EQ(dpiFromXftResource("Xft.dpi: 120.4"), 120);
    EXPECT_EQ(dpiFromXftResource("Xft.dpi:\tlarge"), 96);
    EXPECT_EQ(dpiFromXftResource("Xft.dpi:\t-5"), 96);
    EXPECT_EQ(dpiFromXftResource("Xterm.dpi:\t200"), 96);
}

TEST(TrayGeometry, CutsCountUtf16UnitsAndNeverSplitACharacter) {
    EXPECT_EQ(cutUtf16Units("abcdef", 4), "abcd");
    EXPECT_EQ(cutUtf16Units("abc", 127), "abc");
    // Chinese: one unit per character.
    EXPECT_EQ(cutUtf16Units("教师机服务", 3), "教师机");
    // A character outside the basic plane takes two units: it does not fit into one.
    EXPECT_EQ(cutUtf16Units("a\xF0\x9F\x98\x80", 2), "a");
    EXPECT_EQ(cutUtf16Units("a\xF0\x9F\x98\x80", 3), "a\xF0\x9F\x98\x80");
    // 63 and 255 as the balloon uses them.
    const std::string title(70, 'x');
    EXPECT_EQ(cutUtf16Units(title, 63).size(), 63u);
    std::string text;
    for (int i = 0; i < 300; ++i) text += "题";
    EXPECT_EQ(cutUtf16Units(text, 255).size(), 255u * 3);
    // A truncated sequence counts byte by byte.
    EXPECT_EQ(cutUtf16Units("ab\xE6\x95", 3), "ab\xE6");
}
