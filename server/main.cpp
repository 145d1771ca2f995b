// cockpit-server: answers the network gauges' value requests from one source of values.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/version.h"
#include "net/QxTcpIpcUdp_0.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "server/log.h"
#include "server/options.h"
#include "server/server.h"
#include "server/sources.h"

namespace {

server::Server* running = nullptr;
void OnStopRequest() {
    if (running) running->Stop();
}

// How long the end waits for the log's reader to take the last lines.
constexpr int kLastLinesMs = 2000;

// Ends with the status once the log is written. When nobody reads the log (a paused pager, a
// full pipe), the process ends without waiting for it: its writer would wait for ever.
int Finish(int status) {
    if (!server::FlushLog(kLastLinesMs)) {
        std::fflush(stdout);
        plat::EndProcessNow(status);
    }
    return status;
}

// A mistake on the command line: what is wrong, and one line of usage (not the whole help).
int Mistake(const server::OptionError& e) {
    std::fprintf(stderr, "cockpit-server: %s\n%s", e.what(), server::ShortUsage().c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    server::ServerOptions options;
    try {
        options = server::ParseCommandLine(args);
    } catch (const server::OptionError& e) {
        return Mistake(e);
    }
    if (options.showHelp) {
        std::fputs(server::UsageText().c_str(), stdout);
        return 0;
    }
    if (options.showVersion) {
        std::printf("cockpit-server %s\n", TAVRO_VERSION);
        return 0;
    }
    try {
        StartSocketLibrary();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cockpit-server: %s\n", e.what());
        return 1;
    }

    server::SetLogLimits(options.logLimits);
    plat::RaiseOpenFileLimit();

    std::unique_ptr<server::Source> source;
    try {
        source = server::FindSource(options.source)->make(options.sourceSettings);
    } catch (const server::OptionError& e) {
        return Mistake(e);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cockpit-server: %s\n", e.what());
        return 2;
    }

    // Every return below stops and joins the server's threads (its destructor), then the
    // source's.
    server::Server server(*source, options);
    std::string error;
    if (!server.Listen(error)) {
        server::Logf("%s", error.c_str());
        return Finish(1);
    }
    try {
        source->Start();
    } catch (const std::exception& e) {
        server::Logf("the source %s cannot start: %s", source->Name(), e.what());
        return Finish(1);
    }
    running = &server;
    plat::WatchStopRequests(OnStopRequest);

    if (server.WebRoot().empty())
        server::Logf("no gauge page found (--web DIR names its folder); HTTP serves the status only");
    else
        server::Logf("serving the gauge page from %s", server.WebRoot().c_str());
    std::printf("listening on %s\n", server.ListenText().c_str());
    std::fflush(stdout);
    server::Logf("cockpit-server %s listening on %s, source %s", TAVRO_VERSION,
                 server.ListenText().c_str(), source->Name());
    server.Run();
    const server::ServerStats stats = server.Stats();
    server::Logf("stopped after %s connections, %s requests (%s bad), %s peers refused",
                 std::to_string(stats.connections).c_str(), std::to_string(stats.requests).c_str(),
                 std::to_string(stats.badRequests).c_str(), std::to_string(stats.refused).c_str());
    source->Stop();
    running = nullptr;
    plat::StopRequestHandled();
    return Finish(0);
}
