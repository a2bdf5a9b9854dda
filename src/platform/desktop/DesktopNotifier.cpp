#include "platform/desktop/DesktopNotifier.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>

namespace orvil::platform {

namespace fs = std::filesystem;

std::string escapeMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string fileUri(const fs::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : path.string()) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::strchr("-._~/", c) != nullptr) {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0xF];
        }
    }
    return uri;
}

DesktopNotification DesktopNotifier::notificationFor(const NotificationContent& content,
                                                     bool bodyMarkup,
                                                     const std::optional<fs::path>& image,
                                                     const std::optional<fs::path>& sound) {
    std::string body = content.body;
    if (!content.subtitle.empty())
        body = body.empty() ? content.subtitle : content.subtitle + "\n" + body;

    DesktopNotification n;
    n.appName = kAppName;
    n.appIcon = kAppIcon;
    // A push with no title still gets a summary line: the app's name, as the phone shows it.
    n.summary = content.title.empty() ? kAppName : content.title;
    n.body = bodyMarkup ? escapeMarkup(body) : body;
    if (image) n.hints.emplace_back("image-path", fileUri(*image));
    if (sound) n.hints.emplace_back("sound-file", sound->string());
    n.hints.emplace_back("desktop-entry", kDesktopEntry);
    n.expireTimeout = -1;
    return n;
}

DesktopNotifier::DesktopNotifier(DesktopAttachmentCache cache, DesktopMediaDecoder decoder)
    : cache_(std::move(cache)), decoder_(std::move(decoder)) {}

namespace {

std::optional<MediaType> typeOfFile(const fs::path& file) {
    std::array<char, kMediaSniffBytes> head{};
    std::ifstream in(file, std::ios::binary);
    in.read(head.data(), head.size());
    return sniffMediaType(std::string_view(head.data(), static_cast<std::size_t>(in.gcount())));
}

void addProblem(std::string& problems, const std::string& problem) {
    if (!problems.empty()) problems += "; ";
    problems += problem;
}

bool has(const std::vector<std::string>& capabilities, const char* name) {
    return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
}

// The attachments worth showing: the first picture or movie, the first sound.
struct Media {
    std::optional<fs::path> visual;
    bool movie = false;
    std::string movieExtension;  // by its bytes: the download's name may say otherwise
    std::optional<fs::path> sound;
    bool wave = false;  // the sound is a WAV already
};

Media mediaOf(const NotificationContent& content) {
    Media media;
    for (const auto& attachment : content.attachments) {
        if (!attachment) continue;
        const auto type = typeOfFile(attachment->url());
        if (!type) continue;
        if (type->kind != MediaKind::audio && !media.visual) {
            media.visual = attachment->url();
            media.movie = type->kind == MediaKind::movie;
            const std::string_view id = type->typeIdentifier;
            media.movieExtension = id == "public.avi"      ? ".avi"
                                   : id == "public.mpeg-4" ? ".mp4"
                                                           : ".mpg";
        } else if (type->kind == MediaKind::audio && !media.sound) {
            media.sound = attachment->url();
            media.wave = std::string_view(type->typeIdentifier) == "com.microsoft.waveform-audio";
        }
    }
    return media;
}

}  // namespace

DesktopNotifier::Outcome DesktopNotifier::showText(const NotificationContent& content) {
    Outcome outcome;
    const auto capabilities = server_.getCapabilities();
    if (!capabilities) {
        outcome.problem = capabilities.error();
        return outcome;
    }
    const auto posted = server_.notify(
        notificationFor(content, has(*capabilities, "body-markup"), std::nullopt, std::nullopt));
    if (!posted) {
        outcome.problem = posted.error();
        return outcome;
    }
    outcome.shown = true;
    outcome.id = *posted;
    return outcome;
}

DesktopNotifier::Outcome DesktopNotifier::show(const NotificationContent& content,
                                               std::uint32_t replaces) {
    Outcome outcome;
    cache_.prune();
    const Media media = mediaOf(content);

    const auto capabilities = server_.getCapabilities();
    if (!capabilities) {
        addProblem(outcome.problem, capabilities.error());
        return outcome;
    }
    const bool bodyMarkup = has(*capabilities, "body-markup");
    std::uint32_t id = replaces;
    const bool decoding = media.visual || (media.sound && !media.wave);
    if (decoding && id == 0) {
        // The text now; the picture and the sound when the decoder is done.
        const auto posted =
            server_.notify(notificationFor(content, bodyMarkup, std::nullopt, std::nullopt));
        if (!posted) {
            addProblem(outcome.problem, posted.error());
            return outcome;
        }
        id = *posted;
    }

    std::vector<fs::path> made;  // the copies this notification refers to
    const auto convert = [&](DesktopMediaDecoder::Output what, const fs::path& from,
                             const char* extension, const char* name) -> std::optional<fs::path> {
        auto file = cache_.create(extension);
        if (!file) {
            addProblem(outcome.problem,
                       std::string("the ") + name + " is left out: " + file.error());
            return std::nullopt;
        }
        auto decoded = decoder_.decode(what, from, file->file.get());
        file->file = FileDescriptor();
        if (!decoded) {
            cache_.discard(file->path);
            addProblem(outcome.problem,
                       std::string("the ") + name +
                           " is left out: it cannot be decoded: " + decoded.error());
            return std::nullopt;
        }
        made.push_back(file->path);
        return file->path;
    };
    std::optional<fs::path> image, sound;
    if (media.visual)
        image = convert(DesktopMediaDecoder::Output::picture, *media.visual, ".png",
                        media.movie ? "movie's poster" : "picture");
    std::optional<fs::path> movie;
    if (media.movie) {
        auto kept = cache_.keep(*media.visual, media.movieExtension);
        if (kept) {
            movie = *kept;
            made.push_back(*kept);
        } else {
            addProblem(outcome.problem, "the movie is left out: " + kept.error());
        }
    }
    if (media.sound && media.wave) {
        auto kept = cache_.keep(*media.sound, ".wav");
        if (kept) {
            sound = *kept;
            made.push_back(*kept);
        } else {
            addProblem(outcome.problem, "the sound is left out: " + kept.error());
        }
    } else if (media.sound) {
        sound = convert(DesktopMediaDecoder::Output::sound, *media.sound, ".wav", "sound");
    }

    auto notification = notificationFor(content, bodyMarkup, image, sound);
    notification.replacesId = id;
    if (movie && playOffered_ && has(*capabilities, "actions")) {
        // Heard from before the action shows, so no choice of the user is missed.
        auto watched = player_.watch(id, *movie);
        if (watched) {
            notification.actions = {kPlayAction, kPlayLabel};
            outcome.movie = movie;
        } else {
            addProblem(outcome.problem, "the Play action is left out: " + watched.error());
        }
    }
    if (id != 0 && !image && !sound && !outcome.movie) {
        // The text is up already, and nothing came to add to it.
        outcome.shown = true;
        outcome.id = id;
        return outcome;
    }
    const auto posted = server_.notify(notification);
    if (outcome.movie && (!posted || *posted != id)) {
        player_.forget(id);
        if (posted) (void)player_.watch(*posted, *movie);
    }
    if (!posted) {
        addProblem(outcome.problem, posted.error());
        for (const auto& file : made) cache_.discard(file);
        outcome.movie.reset();
        // The text may still be up; it is what shows then.
        outcome.shown = id != 0;
        outcome.id = id;
        return outcome;
    }
    outcome.shown = true;
    outcome.id = *posted;
    return outcome;
}

}  // namespace orvil::platform
