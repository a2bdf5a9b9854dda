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
    // A push with no title still gets a summary line: the app's name, as the phone shows it.
    n.summary = content.title.empty() ? kAppName : content.title;
    n.body = bodyMarkup ? escapeMarkup(body) : body;
    if (image) n.hints.emplace_back("image-path", fileUri(*image));
    if (sound) n.hints.emplace_back("sound-file", sound->string());
    n.hints.emplace_back("desktop-entry", kDesktopEntry);
    n.expireTimeout = -1;
    return n;
}

DesktopNotifier::DesktopNotifier(DesktopAttachmentCache cache) : cache_(std::move(cache)) {}

namespace {

std::optional<MediaKind> kindOfFile(const fs::path& file) {
    std::array<char, kMediaSniffBytes> head{};
    std::ifstream in(file, std::ios::binary);
    in.read(head.data(), head.size());
    const auto type =
        sniffMediaType(std::string_view(head.data(), static_cast<std::size_t>(in.gcount())));
    if (!type) return std::nullopt;
    return type->kind;
}

void addProblem(std::string& problems, const std::string& problem) {
    if (!problems.empty()) problems += "; ";
    problems += problem;
}

// Copies that no server will read.
void forget(const std::optional<fs::path>& image, const std::optional<fs::path>& sound) {
    std::error_code ec;
    for (const auto* file : {&image, &sound})
        if (*file) fs::remove(**file, ec);
}

}  // namespace

DesktopNotifier::Outcome DesktopNotifier::show(const NotificationContent& content) {
    Outcome outcome;
    cache_.prune();
    std::optional<fs::path> image, sound;
    for (const auto& attachment : content.attachments) {
        if (!attachment) continue;
        const auto kind = kindOfFile(attachment->url());
        std::optional<fs::path>* slot = kind == MediaKind::image   ? &image
                                        : kind == MediaKind::audio ? &sound
                                                                   : nullptr;
        if (slot == nullptr || *slot) continue;
        auto kept = cache_.keep(attachment->url());
        if (kept)
            *slot = *kept;
        else
            addProblem(outcome.problem, "the attachment is left out: " + kept.error());
    }

    const auto capabilities = server_.getCapabilities();
    if (!capabilities) {
        addProblem(outcome.problem, capabilities.error());
        forget(image, sound);
        return outcome;
    }
    const bool bodyMarkup =
        std::find(capabilities->begin(), capabilities->end(), "body-markup") != capabilities->end();
    const auto posted = server_.notify(notificationFor(content, bodyMarkup, image, sound));
    if (!posted) {
        addProblem(outcome.problem, posted.error());
        forget(image, sound);
        return outcome;
    }
    outcome.shown = true;
    return outcome;
}

}  // namespace orvil::platform
