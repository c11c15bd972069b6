// The translation unit that a shared precompiled header is built with (cmake/CvBuildSpeed.cmake).
