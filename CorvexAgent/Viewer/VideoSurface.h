#pragma once
// Where a viewer session's decoded pictures go: the session window's video view implements it, tests
// use a sink. Pictures are handed over latest-wins: the surface keeps only the newest one and draws it
// when it next can, so a slow paint never queues frames behind it.
//
// Called on the session's decode queue; implementations hand the picture to their own thread.

#include "Platform/Media/HevcDecoder.h"

class VideoSurface {
public:
    virtual ~VideoSurface() = default;
    // The newest picture; replaces any not yet drawn.
    virtual void show(DecodedPicturePtr picture) = 0;
    // Blanks the view (the last picture is dropped).
    virtual void clear() = 0;
};
