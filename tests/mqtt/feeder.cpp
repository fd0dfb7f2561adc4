// A stand-in gateway for the tests that need one as a process of its own (killed without
// a word, so its last will speaks): the units of hr31vnt-sim on one line, published.
// usage: mqtt_feeder BROKER_PORT SIM_PORT CLIENT_ID [SLAVES]
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "plugin_library.h"
#include "polled_units.h"

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: mqtt_feeder BROKER_PORT SIM_PORT CLIENT_ID [FIRST-LAST]\n";
        return 2;
    }
    std::vector<int> slaves{1};
    if (argc > 4) {
        int first = 1, last = 1;
        char dash = '-';
        std::istringstream(argv[4]) >> first >> dash >> last;
        slaves.clear();
        for (int s = first; s <= last; ++s) slaves.push_back(s);
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    auto providers = testing_support::PluginLibrary::instance().get_providers();
    testing_support::PolledUnits units(providers, argv[2], slaves,
                                       testing_support::broker_settings(std::atoi(argv[1]), argv[3]));
    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
