// noverra-cloud-standin: the stand-in cloud service as a process, for tests that
// drive `noverra cloud` and the app. Prints its address on one line, then serves
// until SIGTERM or SIGINT.
//
//   noverra-cloud-standin [--port N]

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "standin.hpp"

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: noverra-cloud-standin [--port N]\n");
            return 2;
        }
    }
    // The signals are taken by sigwait below, never by a handler.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        noverra::test::CloudStandin standin(port);
        std::printf("%s\n", standin.url().c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "noverra-cloud-standin: %s\n", e.what());
        return 1;
    }
    return 0;
}
