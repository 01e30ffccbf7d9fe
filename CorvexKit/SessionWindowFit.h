#pragma once
// Window-fit rules for a touch-screen viewer's session window: while the window's shape is within
// the screen's range the virtual desktop follows it, outside that range the last size is held, and
// the video is letterboxed into the view. Nothing in this program calls them yet. Pure; any thread.
// Sizes in points; aspect = width / height.

#include <optional>

namespace SessionWindowFitConstants {
inline constexpr double minFollowAspect = 0.75;
inline constexpr double maxFollowAspect = 1.7777777777777777;  // 16:9
inline constexpr double minFollowWidth = 500;
inline constexpr double aspectHysteresis = 0.03;
inline constexpr double widthHysteresis = 20;
inline constexpr double boundTolerance = 0.005;
}  // namespace SessionWindowFitConstants

struct SessionWindowFitBounds {
    double minAspect = SessionWindowFitConstants::minFollowAspect;
    double maxAspect = SessionWindowFitConstants::maxFollowAspect;

    static SessionWindowFitBounds standard() { return {}; }
    // Widened to the screen's own shape in either orientation; standard for a non-positive side.
    static SessionWindowFitBounds forScreen(double nativeWidth, double nativeHeight);
};

enum class SessionWindowFitMode { following, holdingLastSize };

struct FitSize {
    double width = 0;
    double height = 0;
    bool operator==(const FitSize&) const = default;
};

struct FitPoint {
    double x = 0;
    double y = 0;
    bool operator==(const FitPoint&) const = default;
};

struct FitRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width * 0.5; }
    double midY() const { return y + height * 0.5; }
    // Edges included.
    bool contains(double px, double py) const { return px >= x && px <= maxX() && py >= y && py <= maxY(); }
    bool operator==(const FitRect&) const = default;
};

namespace SessionWindowFitPolicy {

bool applies(bool isPad, bool isDuoLayout);
bool isInFollowRange(double width, double height, const SessionWindowFitBounds& bounds);
SessionWindowFitMode initialMode(double width, double height, const SessionWindowFitBounds& bounds);
// With hysteresis: following gives up below width 480 or 0.03 outside the aspect range; holding
// resumes only from width 500 and within 0.005 of the range.
SessionWindowFitMode nextMode(SessionWindowFitMode current, double width, double height,
                              const SessionWindowFitBounds& bounds);
FitSize followSize(double width, double height, const SessionWindowFitBounds& bounds);
std::optional<FitSize> requestWindowSize(SessionWindowFitMode mode, double width, double height,
                                         const SessionWindowFitBounds& bounds);
// The size to rebuild the remote desktop at, when its shape differs from the followed size's by
// more than 0.03.
std::optional<FitSize> rebuildSize(SessionWindowFitMode mode, double width, double height, double remoteAspect,
                                   const SessionWindowFitBounds& bounds);
double canonicalAspect(double width, double height);

}  // namespace SessionWindowFitPolicy

namespace LetterboxGeometry {

// The largest rectangle of `contentAspect` centred in `rect`; `rect` itself for bad input.
FitRect aspectFitRect(double contentAspect, const FitRect& rect);
// `rect` scaled about the centre of `bounds` and shifted, when scale > 1.
FitRect zoomed(const FitRect& rect, const FitRect& bounds, double scale, double offsetX, double offsetY);
// The point as fractions of the rectangle, each clamped to 0...1; (0, 0) for an empty rectangle.
FitPoint normalizedClamped(double x, double y, const FitRect& rect);
// The fractions only for a point inside the rectangle (edges included).
std::optional<FitPoint> normalizedInside(double x, double y, const FitRect& rect);
FitPoint viewPoint(double normalizedX, double normalizedY, const FitRect& rect);

}  // namespace LetterboxGeometry
