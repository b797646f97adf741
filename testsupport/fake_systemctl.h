// systemctl as the unit tests play it: a command runner that records each
// call as "verb [unit]" and answers the status queued for that call (0 once
// the queue is empty).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace corvan::testing {

struct FakeSystemctl {
    std::vector<std::string> calls;
    std::map<std::string, std::vector<int>> answers;  // by "verb [unit]"

    // Runs in place of the program; the object must outlive it.
    std::function<int(const std::vector<std::string>&)> runner() {
        return [this](const std::vector<std::string>& argv) {
            std::string call = argv.size() > 1 ? argv[1] : "?";
            for (std::size_t i = 2; i < argv.size(); ++i) call += " " + argv[i];
            calls.push_back(call);
            auto& queue = answers[call];
            if (queue.empty()) return 0;
            const int status = queue.front();
            queue.erase(queue.begin());
            return status;
        };
    }
};

}  // namespace corvan::testing
