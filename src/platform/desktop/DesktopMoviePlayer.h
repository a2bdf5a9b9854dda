#pragma once
// The "Play" action of a movie's notification: when the notification server says the user chose
// it (ActionInvoked with "default"), the movie opens in the desktop's default player, through the
// org.freedesktop.portal.OpenURI portal where there is one, else xdg-open (run directly, the path
// as its one argument, no shell). Only signals from the owner of org.freedesktop.Notifications
// count, and only for notifications this object was told about; a notification closed is
// forgotten, and all are when the server's name changes owner (a new server counts its ids
// afresh). The actions are heard while the program that posted the notification runs.
//
// One thread and one bus connection of its own, started by the first watch(); thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/base/Expected.h"

namespace orvil::platform {

class DesktopMoviePlayer {
  public:
    DesktopMoviePlayer();
    ~DesktopMoviePlayer();
    DesktopMoviePlayer(const DesktopMoviePlayer&) = delete;
    DesktopMoviePlayer& operator=(const DesktopMoviePlayer&) = delete;

    // Listens for the actions of notification `id`, whose Play opens `movie`; call before the
    // notification with the action is posted, so no choice of the user is missed. Returns once
    // the bus delivers the server's signals to us (bounded), or why it cannot.
    Expected<void, std::string> watch(std::uint32_t id, const std::filesystem::path& movie);
    // Stops listening for `id` (its post failed).
    void forget(std::uint32_t id);

    // Opens `movie` in the default player: the portal first (handed the open file), xdg-open
    // when there is no portal; nothing when the movie is gone.
    // What was used, or why nothing could be.
    static Expected<std::string, std::string> open(const std::filesystem::path& movie);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace orvil::platform
