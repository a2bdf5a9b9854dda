// GET /media/<file>: the files of the media folder, nothing outside it.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "BackendImpl.h"
#include "BuiltInMedia.h"

namespace orvil::backend {

namespace fs = std::filesystem;

namespace {

std::string contentTypeFor(const fs::path& file) {
    static const std::map<std::string, std::string> kTypes{
        {".png", "image/png"},        {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},        {".webp", "image/webp"},     {".heic", "image/heic"},
        {".mp4", "video/mp4"},        {".mov", "video/quicktime"}, {".m4v", "video/x-m4v"},
        {".mp3", "audio/mpeg"},       {".m4a", "audio/mp4"},       {".wav", "audio/wav"},
        {".aif", "audio/aiff"},       {".aiff", "audio/aiff"},     {".txt", "text/plain"},
        {".json", "application/json"}};
    std::string extension = file.extension().string();
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = kTypes.find(extension);
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace

void Backend::Impl::handleMedia(const httplib::Request& req, httplib::Response& res) {
    auto fault = faults.take(Endpoint::media);
    std::string name = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    std::optional<fs::path> file;
    std::string problem;
    if (!options.mediaDir) {
        problem = "no media folder is served";
    } else {
        // Symbolic links and ".." are resolved first, so nothing outside the folder is served.
        std::error_code rootError, fileError;
        fs::path root = fs::canonical(*options.mediaDir, rootError);
        fs::path candidate = fs::weakly_canonical(root / fs::path(name).relative_path(), fileError);
        auto [rootEnd, unused] =
            std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
        if (rootError || fileError || name.empty() || name.find('\0') != std::string::npos ||
            rootEnd != root.end() || candidate == root)
            problem = "no such media file";
        else if (!fs::is_regular_file(candidate, fileError))
            problem = "no such media file";
        else
            file = candidate;
    }
    // The example payload's picture is built in, behind the folder's files.
    const auto builtIn = file ? std::nullopt : builtInMedia(name);
    if (!file && !builtIn) note("media", 404, problem + ": \"" + name + "\"");
    respond(fault, req, res, [&](httplib::Response& r) {
        if (builtIn) {
            r.status = 200;
            r.set_content(std::string(builtIn->bytes), builtIn->contentType);
            return;
        }
        if (!file) {
            r.status = 404;
            setBody(r, toJsonText(errorEnvelope(404, problem)), kJson);
            return;
        }
        std::error_code error;
        auto size = fs::file_size(*file, error);
        auto stream = std::make_shared<std::ifstream>(*file, std::ios::binary);
        if (error || !*stream) {
            r.status = 404;
            setBody(r, toJsonText(errorEnvelope(404, "media file cannot be read")), kJson);
            return;
        }
        r.status = 200;
        r.set_content_provider(
            static_cast<std::size_t>(size), contentTypeFor(*file),
            [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::vector<char> buffer(std::min<std::size_t>(length, 64 * 1024));
                stream->seekg(static_cast<std::streamoff>(offset));
                stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                auto got = stream->gcount();
                return got > 0 && sink.write(buffer.data(), static_cast<std::size_t>(got));
            });
    });
}

}  // namespace orvil::backend
