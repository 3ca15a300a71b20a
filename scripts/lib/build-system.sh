# Sourced by scripts/demo, chaos and soak: installs what is missing and builds every program of the
# whole system into $BUILD. The camera plug-in is built on its own so that a failure there still
# leaves the rest to run (the scripts then say that the camera path is missing).
build_system() {
  scripts/bootstrap
  cmake -S . -B "$BUILD" -G Ninja
  cmake --build "$BUILD" --target TovraWebcam tovra-phone tovra-segment tovra-audio-host TovraMic \
    tovra-camera-client
  cmake --build "$BUILD" --target TovraCamera ||
    echo "The camera plug-in did not build: the camera path is missing from this run."
  cmake --build "$BUILD" --target tovra-pipewire tovra-pw-probe ||
    echo "tovra-pipewire did not build: the PipeWire devices are missing from this run."
}
