#pragma once
// The platform showing notification content on a Linux desktop: the content goes to the desktop's
// notification server with a picture and a sound every server reads, made in the desktop
// attachment cache so they outlive the program: a PNG of the attached picture (its first frame,
// at most 1024 px on its longer side) or of a movie's first frame, and a WAV of the attached
// sound. The media come from the network, so the decoding child makes them (DesktopMediaDecoder).
// While it works, the server already shows the text; the finished notification replaces it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/DesktopAttachmentCache.h"
#include "platform/desktop/DesktopMediaDecoder.h"
#include "platform/desktop/DesktopMoviePlayer.h"
#include "platform/desktop/DesktopNotificationServer.h"
#include "platform/notifications/NotificationContent.h"

namespace orvil::platform {

class DesktopNotifier {
  public:
    static constexpr const char* kAppName = "Orvil";
    static constexpr const char* kDesktopEntry = "orvil";
    // The icon the package installs in the hicolor theme.
    static constexpr const char* kAppIcon = "orvil";

    // The action a movie's notification offers where the server shows actions.
    static constexpr const char* kPlayAction = "default";
    static constexpr const char* kPlayLabel = "Play";

    explicit DesktopNotifier(DesktopAttachmentCache cache = DesktopAttachmentCache(),
                             DesktopMediaDecoder decoder = DesktopMediaDecoder());

    struct Outcome {
        bool shown = false;
        std::string problem;   // why it was not shown, or what was left out; empty when all went
        std::uint32_t id = 0;  // the server's id of the notification shown
        std::optional<std::filesystem::path> movie;  // the copy its Play action opens
    };
    // Whether a movie's notification offers Play (on by default). A program that ends right
    // after showing, and so could not hear the choice, turns it off.
    void setPlayOffered(bool offered) { playOffered_ = offered; }

    // Posts the text of `content` alone, while its media are still on their way; show() with the
    // id then replaces it.
    Outcome showText(const NotificationContent& content);
    // Prunes the cache, asks the server what it can do, makes the picture (of the first picture or
    // movie) and the sound (of the first sound) and posts the notification, in place of the one
    // `replaces` names (0: none). When there is media to decode and nothing to replace, the text
    // goes first and the finished notification replaces it. Blocks for the server's answers and
    // the decoder (each bounded).
    Outcome show(const NotificationContent& content, std::uint32_t replaces = 0);

    // The notification for `content`: summary = title; body = the subtitle on a line of its own
    // (when there is one), then the body, escaped when the server reads markup in bodies.
    static DesktopNotification notificationFor(const NotificationContent& content, bool bodyMarkup,
                                               const std::optional<std::filesystem::path>& image,
                                               const std::optional<std::filesystem::path>& sound);

  private:
    DesktopAttachmentCache cache_;
    DesktopMediaDecoder decoder_;
    DesktopNotificationServer server_;
    DesktopMoviePlayer player_;
    bool playOffered_ = true;
};

// The text with "&", "<" and ">" written as entities, so markup shows as typed.
std::string escapeMarkup(std::string_view text);
// A file:// URI for an absolute path, bytes other than unreserved ones and "/" percent-encoded.
std::string fileUri(const std::filesystem::path& path);

}  // namespace orvil::platform
