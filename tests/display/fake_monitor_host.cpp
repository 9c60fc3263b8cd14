// Runs a command beside one fake monitor (FakeI2cMonitors: "FAKE U2720Q", serial A1, brightness
// 30 of 100, on /dev/i2c-3 behind card0-DP-3) and keeps the values Set VCP Feature 0x10 brought
// to it, one per line, in the file named by FAKE_MONITOR_RECORD while the command runs. Exits
// with the command's status. Where FAKE_MONITOR_RECORD_2 names a file too, a second monitor of
// the same model, serial B2, also at 30, sits on /dev/i2c-4 behind card0-DP-4, its values kept
// there. FAKE_MONITOR_CONNECTORS="NAME,NAME" puts them behind card0-NAME instead (the outputs
// of the X server, where a test darkens each monitor's screen). Runs under umockdev-wrapper;
// the command inherits the testbed.
//   fake_monitor_host COMMAND ARGS...
#include "FakeI2cMonitors.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const char* record = std::getenv("FAKE_MONITOR_RECORD");
    const char* secondRecord = std::getenv("FAKE_MONITOR_RECORD_2");
    if (argc < 2 || !record) {
        std::fprintf(stderr, "usage: FAKE_MONITOR_RECORD=FILE fake_monitor_host COMMAND ARGS...\n");
        return 2;
    }
    const std::string connectors = std::getenv("FAKE_MONITOR_CONNECTORS") ? std::getenv("FAKE_MONITOR_CONNECTORS") : "";
    const std::size_t comma = connectors.find(',');
    FakeI2cMonitors fake;
    FakeI2cMonitors::Monitor monitor;
    monitor.serial = "A1";
    monitor.value = 30;
    monitor.connector = connectors.substr(0, comma);
    fake.add(3, monitor);
    std::vector<std::pair<int, const char*>> records {{3, record}};
    if (secondRecord && *secondRecord) {
        monitor.serial = "B2";
        monitor.connector = comma == std::string::npos ? std::string() : connectors.substr(comma + 1);
        fake.add(4, monitor);
        records.emplace_back(4, secondRecord);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[1], argv + 1);
        std::perror(argv[1]);
        ::_exit(127);
    }
    int status = 0;
    std::vector<std::size_t> written(records.size(), 0);
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto writes = fake.writes(records[i].first);
            if (writes.size() != written[i]) {
                std::ofstream out(records[i].second, std::ios::trunc);
                for (const std::uint16_t value : writes)
                    out << value << '\n';
                written[i] = writes.size();
            }
        }
        if (done == child)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
