// tunnel: the root daemon of the packet tunnel. See tunnel/README.md.
#include "tunnel/daemon/daemon.hpp"

int main(int argc, char** argv) { return tavo::tunnel::daemon_main(argc, argv); }
