#pragma once
// `serve`: the extension as a D-Bus service on the session bus, asked by the desktop's launcher
// (KRunner's D-Bus runner interface, GNOME Shell's search provider) and by anyone through
// com.kelmo.orvil.Intents1. One process is one extension process: the conversation carries on
// across every question it is asked, one question at a time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvil::extension_host {

// The launcher's rule: a query that starts with the trigger word "orvil" (any case), ended by
// spacing or a colon, asks the rest (empty for the trigger word alone); nothing for any other
// query. Direction controls are left out of it.
std::optional<std::string> questionOfQuery(std::string_view query);

struct ServeOptions {
    // Ends the process after this long with no call and no question under way.
    std::optional<std::chrono::milliseconds> exitWhenIdle;
};

// Connects to the session bus, exports the three objects and takes the bus name. Call on the main
// thread before the main queue runs. Returns 0, or the exit status after printing why it cannot
// serve.
int startServe(const ServeOptions& options);

// After the main queue's run: gives up the bus name, answers the calls still waiting with an
// error, lets the question under way finish (on the main queue) and the notifications go, until
// `deadline` at the latest, and leaves the bus. False when something was still under way at the
// deadline.
bool finishServe(std::chrono::steady_clock::time_point deadline);

}  // namespace orvil::extension_host
