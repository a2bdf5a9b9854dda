// orvil-media-decoder: turns one untrusted media file into something every notification server
// shows or plays, apart from the program that holds the keys and the bus connection.
//
//   orvil-media-decoder picture   the first frame of a picture or movie on standard input, as a PNG
//                                 at most 1024 px on its longer side, on standard output
//   orvil-media-decoder sound     the sound on standard input as a 16-bit PCM WAV on standard
//                                 output (mono or stereo, its own sample rate, its first minute)
//
// The parent starts it with its limits already set (address space, CPU time, file size, no core
// file) and kills it at its wall-clock bound. Before it looks at a byte of the input it closes
// every other descriptor and, where the kernel has seccomp, confines itself to reading standard
// input, writing standard output and standard error, and managing its own memory: no file is
// opened, no socket made, no process started. It exits 0 with the output written, else 1 with one
// line on standard error saying why.

#include <fcntl.h>
#include <linux/futex.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kLongestSide = 1024;
// A 6000×4000 photo is 24 million; far beyond, a picture is a decompression bomb.
constexpr std::int64_t kMostPixels = 64LL * 1024 * 1024;
constexpr int kMostPackets = 4096;  // read before a first frame, then it is given up
constexpr int kSoundSeconds = 60;

// Demuxers for what the platform attaches, and nothing else.
constexpr const char* kPictureFormats =
    "jpeg_pipe,png_pipe,gif,mov,mp4,m4a,3gp,3g2,mj2,mpeg,"
    "mpegvideo,avi";
constexpr const char* kSoundFormats = "aiff,wav,mp3,mov,mp4,m4a,3gp,3g2,mj2";

[[noreturn]] void fail(const std::string& why) {
    const std::string line = why + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
}

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Only read, write, seek and memory from here on. Syscalls outside the list fail with EPERM
// rather than kill, so a library that tries something harmless sees an error it handles.
void confine() {
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) return;  // no seccomp here: the limits still hold
    const int allowed[] = {
        SCMP_SYS(read),
        SCMP_SYS(write),
        SCMP_SYS(readv),
        SCMP_SYS(writev),
        SCMP_SYS(pread64),
        SCMP_SYS(pwrite64),
        SCMP_SYS(lseek),
        SCMP_SYS(fstat),
        SCMP_SYS(close),
        SCMP_SYS(mmap),
        SCMP_SYS(munmap),
        SCMP_SYS(mremap),
        SCMP_SYS(mprotect),
        SCMP_SYS(madvise),
        SCMP_SYS(brk),
        SCMP_SYS(futex),
        SCMP_SYS(clock_gettime),
        SCMP_SYS(gettimeofday),
        SCMP_SYS(getrandom),
        SCMP_SYS(sched_getaffinity),
        SCMP_SYS(sched_yield),
        SCMP_SYS(getpid),
        SCMP_SYS(gettid),
        SCMP_SYS(rt_sigreturn),
        SCMP_SYS(rt_sigprocmask),
        SCMP_SYS(exit),
        SCMP_SYS(exit_group),
    };
    bool ok = true;
    for (const int call : allowed)
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    // abort() signals its own thread; nothing else may be signalled.
    const scmp_arg_cmp ownProcess{0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()), 0};
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, ownProcess) == 0;
    // The kernel's own error, not libseccomp's catch-all ECANCELED: only it tells a kernel
    // without seccomp from a filter that failed.
    ok = ok && seccomp_attr_set(filter, SCMP_FLTATR_API_SYSRAWRC, 1) == 0;
    if (!ok) fail("cannot build the seccomp filter");
    const int loaded = seccomp_load(filter);
    seccomp_release(filter);
    // A kernel without seccomp says EINVAL; anything else is a filter that should have loaded.
    if (loaded != 0 && loaded != -EINVAL) fail("cannot load the seccomp filter");
}

// The input is standard input, read through our own callbacks: no protocol, no path.
int readInput(void*, std::uint8_t* buffer, int size) {
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, static_cast<std::size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seekFd(int fd, std::int64_t offset, int whence) {
    if (whence == AVSEEK_SIZE) {
        // By seeking, not fstat(): newer C libraries make that newfstatat(), which the filter
        // cannot allow without allowing a look-up of any path (it sees a pointer, not the text).
        const off_t here = ::lseek(fd, 0, SEEK_CUR);
        const off_t end = here < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
        if (end < 0 || ::lseek(fd, here, SEEK_SET) < 0) return AVERROR(errno);
        return end;
    }
    const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

std::int64_t seekInput(void*, std::int64_t offset, int whence) {
    return seekFd(STDIN_FILENO, offset, whence);
}

// FFmpeg 5 declares the write callback's buffer without const.
int writeOutput(void*, std::uint8_t* buffer, int size) {
    for (int done = 0; done < size;) {
        const ssize_t n =
            ::write(STDOUT_FILENO, buffer + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
        done += static_cast<int>(n);
    }
    return size;
}

std::int64_t seekOutput(void*, std::int64_t offset, int whence) {
    return seekFd(STDOUT_FILENO, offset, whence);
}

struct FormatInput {
    AVFormatContext* format = nullptr;
    ~FormatInput() { avformat_close_input(&format); }
};

struct CodecContext {
    AVCodecContext* context = nullptr;
    ~CodecContext() { avcodec_free_context(&context); }
};

struct Frame {
    AVFrame* frame = av_frame_alloc();
    ~Frame() { av_frame_free(&frame); }
};

struct Packet {
    AVPacket* packet = av_packet_alloc();
    ~Packet() { av_packet_free(&packet); }
};

// Opens standard input as one of `formats` and the decoder of its best stream of `type`.
void openInput(FormatInput& input, CodecContext& decoder, AVMediaType type, const char* formats,
               int& streamIndex) {
    constexpr int kBufferSize = 64 * 1024;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
    AVIOContext* io =
        buffer ? avio_alloc_context(buffer, kBufferSize, 0, nullptr, readInput, nullptr, seekInput)
               : nullptr;
    input.format = avformat_alloc_context();
    if (io == nullptr || input.format == nullptr) fail("out of memory");
    input.format->pb = io;
    input.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", formats, 0);
    const int opened = avformat_open_input(&input.format, nullptr, nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) fail("not a file of a known kind: " + avError(opened));
    if (const int r = avformat_find_stream_info(input.format, nullptr); r < 0)
        fail("cannot read its streams: " + avError(r));
    const AVCodec* codec = nullptr;
    streamIndex = av_find_best_stream(input.format, type, -1, -1, &codec, 0);
    if (streamIndex < 0 || codec == nullptr)
        fail(type == AVMEDIA_TYPE_VIDEO ? "it holds no picture" : "it holds no sound");
    decoder.context = avcodec_alloc_context3(codec);
    if (decoder.context == nullptr) fail("out of memory");
    const AVStream* stream = input.format->streams[streamIndex];
    if (const int r = avcodec_parameters_to_context(decoder.context, stream->codecpar); r < 0)
        fail("cannot use its codec: " + avError(r));
    decoder.context->thread_count = 1;  // no threads: the filter allows none
    decoder.context->max_pixels = kMostPixels;
    if (const int r = avcodec_open2(decoder.context, codec, nullptr); r < 0)
        fail("cannot decode it: " + avError(r));
}

// The next decoded frame of the stream; false at its end.
bool nextFrame(FormatInput& input, CodecContext& decoder, int streamIndex, AVFrame* frame,
               bool& flushing, int& packets) {
    Packet packet;
    if (packet.packet == nullptr) fail("out of memory");
    for (;;) {
        const int got = avcodec_receive_frame(decoder.context, frame);
        if (got == 0) return true;
        if (got == AVERROR_EOF) return false;
        if (got != AVERROR(EAGAIN)) fail("cannot decode it: " + avError(got));
        if (flushing) return false;
        const int read = av_read_frame(input.format, packet.packet);
        if (read < 0) {
            flushing = true;
            avcodec_send_packet(decoder.context, nullptr);
            continue;
        }
        if (packet.packet->stream_index == streamIndex) {
            if (++packets > kMostPackets)
                fail("no frame in its first " + std::to_string(kMostPackets) + " packets");
            const int sent = avcodec_send_packet(decoder.context, packet.packet);
            if (sent < 0 && sent != AVERROR_INVALIDDATA) fail("cannot decode it: " + avError(sent));
        }
        av_packet_unref(packet.packet);
    }
}

// The first frame as a PNG, scaled down to kLongestSide on its longer side; proportions kept,
// non-square pixels of a movie made square.
void picture() {
    FormatInput input;
    CodecContext decoder;
    int streamIndex = -1;
    openInput(input, decoder, AVMEDIA_TYPE_VIDEO, kPictureFormats, streamIndex);
    Frame frame;
    bool flushing = false;
    int packets = 0;
    if (frame.frame == nullptr) fail("out of memory");
    if (!nextFrame(input, decoder, streamIndex, frame.frame, flushing, packets))
        fail("it holds no frame");
    AVFrame* f = frame.frame;
    if (f->width <= 0 || f->height <= 0) fail("it has no size");

    double width = f->width, height = f->height;
    const AVRational sar =
        av_guess_sample_aspect_ratio(input.format, input.format->streams[streamIndex], f);
    if (sar.num > 0 && sar.den > 0) width = width * sar.num / sar.den;
    const double scale = std::min(1.0, kLongestSide / std::max(width, height));
    const int outWidth = std::max(1, static_cast<int>(std::lround(width * scale)));
    const int outHeight = std::max(1, static_cast<int>(std::lround(height * scale)));

    SwsContext* sws =
        sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), outWidth,
                       outHeight, AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (sws == nullptr) fail("cannot scale its picture");
    Frame rgba;
    if (rgba.frame == nullptr) fail("out of memory");
    rgba.frame->format = AV_PIX_FMT_RGBA;
    rgba.frame->width = outWidth;
    rgba.frame->height = outHeight;
    if (av_frame_get_buffer(rgba.frame, 0) < 0) fail("out of memory");
    sws_scale(sws, f->data, f->linesize, 0, f->height, rgba.frame->data, rgba.frame->linesize);
    sws_freeContext(sws);

    const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    CodecContext encoder;
    encoder.context = png ? avcodec_alloc_context3(png) : nullptr;
    if (encoder.context == nullptr) fail("no PNG encoder");
    encoder.context->width = outWidth;
    encoder.context->height = outHeight;
    encoder.context->pix_fmt = AV_PIX_FMT_RGBA;
    encoder.context->time_base = AVRational{1, 1};
    encoder.context->thread_count = 1;
    if (const int r = avcodec_open2(encoder.context, png, nullptr); r < 0)
        fail("cannot start the PNG encoder: " + avError(r));
    Packet packet;
    if (packet.packet == nullptr) fail("out of memory");
    if (avcodec_send_frame(encoder.context, rgba.frame) < 0 ||
        avcodec_receive_packet(encoder.context, packet.packet) < 0)
        fail("cannot write the PNG");
    if (writeOutput(nullptr, packet.packet->data, packet.packet->size) < 0)
        fail("cannot write the PNG");
}

// The sound as 16-bit PCM in a WAV, through FFmpeg's WAV muxer and PCM encoder.
void sound() {
    FormatInput input;
    CodecContext decoder;
    int streamIndex = -1;
    openInput(input, decoder, AVMEDIA_TYPE_AUDIO, kSoundFormats, streamIndex);
    const int rate = decoder.context->sample_rate;
    if (rate <= 0 || rate > 384000) fail("it has no usable sample rate");
    const int channels = decoder.context->ch_layout.nb_channels >= 2 ? 2 : 1;
    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, channels);
    AVChannelLayout inLayout;
    if (decoder.context->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ||
        decoder.context->ch_layout.nb_channels <= 0)
        av_channel_layout_default(&inLayout, std::max(1, decoder.context->ch_layout.nb_channels));
    else
        av_channel_layout_copy(&inLayout, &decoder.context->ch_layout);

    const AVCodec* pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
    CodecContext encoder;
    encoder.context = pcm ? avcodec_alloc_context3(pcm) : nullptr;
    if (encoder.context == nullptr) fail("no PCM encoder");
    encoder.context->sample_rate = rate;
    encoder.context->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_copy(&encoder.context->ch_layout, &outLayout);
    encoder.context->time_base = AVRational{1, rate};
    if (const int r = avcodec_open2(encoder.context, pcm, nullptr); r < 0)
        fail("cannot start the PCM encoder: " + avError(r));

    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, rate, &inLayout,
                            decoder.context->sample_fmt, rate, 0, nullptr) < 0 ||
        swr_init(swr) < 0)
        fail("cannot convert its samples");
    av_channel_layout_uninit(&inLayout);

    AVFormatContext* output = nullptr;
    if (avformat_alloc_output_context2(&output, nullptr, "wav", nullptr) < 0 || output == nullptr)
        fail("no WAV muxer");
    constexpr int kBufferSize = 64 * 1024;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
    output->pb = buffer ? avio_alloc_context(buffer, kBufferSize, 1, nullptr, nullptr, writeOutput,
                                             seekOutput)
                        : nullptr;
    if (output->pb == nullptr) fail("out of memory");
    AVStream* stream = avformat_new_stream(output, nullptr);
    if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, encoder.context) < 0)
        fail("cannot describe the WAV");
    stream->time_base = encoder.context->time_base;
    if (const int r = avformat_write_header(output, nullptr); r < 0)
        fail("cannot write the WAV: " + avError(r));

    Frame frame, converted;
    Packet packet;
    if (frame.frame == nullptr || converted.frame == nullptr || packet.packet == nullptr)
        fail("out of memory");
    const std::int64_t mostSamples = static_cast<std::int64_t>(rate) * kSoundSeconds;
    std::int64_t samples = 0;
    bool flushing = false;
    int packets = 0;
    const auto encode = [&](AVFrame* in) {
        if (avcodec_send_frame(encoder.context, in) < 0) fail("cannot write the WAV");
        while (avcodec_receive_packet(encoder.context, packet.packet) == 0) {
            av_packet_rescale_ts(packet.packet, encoder.context->time_base, stream->time_base);
            packet.packet->stream_index = stream->index;
            if (av_interleaved_write_frame(output, packet.packet) < 0) fail("cannot write the WAV");
        }
    };
    while (samples < mostSamples &&
           nextFrame(input, decoder, streamIndex, frame.frame, flushing, packets)) {
        packets = 0;  // a sound is long; only a stretch without any frame is given up
        const int room = swr_get_out_samples(swr, frame.frame->nb_samples);
        av_frame_unref(converted.frame);
        converted.frame->format = AV_SAMPLE_FMT_S16;
        converted.frame->sample_rate = rate;
        av_channel_layout_copy(&converted.frame->ch_layout, &outLayout);
        converted.frame->nb_samples = std::max(room, 1);
        if (av_frame_get_buffer(converted.frame, 0) < 0) fail("out of memory");
        const int got = swr_convert(swr, converted.frame->data, converted.frame->nb_samples,
                                    const_cast<const std::uint8_t**>(frame.frame->extended_data),
                                    frame.frame->nb_samples);
        av_frame_unref(frame.frame);
        if (got < 0) fail("cannot convert its samples");
        if (got == 0) continue;
        converted.frame->nb_samples =
            static_cast<int>(std::min<std::int64_t>(got, mostSamples - samples));
        converted.frame->pts = samples;
        samples += converted.frame->nb_samples;
        encode(converted.frame);
    }
    if (samples == 0) fail("it holds no sound");
    encode(nullptr);
    if (av_write_trailer(output) < 0) fail("cannot write the WAV");
    avio_flush(output->pb);
    swr_free(&swr);
}

#ifdef ORVIL_MEDIA_DECODER_TEST_SWITCHES
// A decoder gone wrong, for the tests of the parent's bounds; built into a test program only.
void misbehave(std::string_view how) {
    if (how == "crash") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    } else if (how == "hang") {
        // Asleep for good, using no CPU time: only the wall-clock bound ends it.
        static std::uint32_t never = 0;
        for (;;) ::syscall(SYS_futex, &never, FUTEX_WAIT, 0, nullptr, nullptr, 0);
    } else if (how == "spin") {
        for (;;) __asm__ volatile("");  // busy, and not optimised away
    } else if (how == "allocate") {
        for (;;) {
            constexpr std::size_t kChunk = 64 * 1024 * 1024;
            auto* block = static_cast<char*>(std::malloc(kChunk));
            if (block == nullptr) fail("out of memory");
            std::memset(block, 1, kChunk);
        }
    } else if (how == "babble") {
        fail("\x1b]0;a title of its choosing\x07 and the rest");  // a terminal's command
    } else if (how == "escape") {
        // A decoder that reaches beyond its input: a file, a socket, a process.
        if (::open("/dev/null", O_RDONLY) >= 0) fail("opened a file");
        if (::socket(AF_INET, SOCK_STREAM, 0) >= 0) fail("made a socket");
        if (::fork() >= 0) fail("started a process");
        // A look-up by path, as fstatat() makes one whatever its flags say.
        struct stat st {};
        if (::syscall(SYS_newfstatat, AT_FDCWD, "/", &st, AT_EMPTY_PATH) == 0)
            fail("looked up a path");
        fail("could open no file, make no socket, start no process, look up no path");
    }
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc >= 2 ? argv[1] : "";
    if (argc >= 2 && (mode == "--help" || mode == "-h")) {
        std::puts(
            "Usage: orvil-media-decoder picture|sound <INPUT >OUTPUT\n"
            "Decodes one media file for the desktop's notification server: picture writes the "
            "first frame of a picture or movie as a PNG at most 1024 px on its longer side; sound "
            "writes the sound as a 16-bit PCM WAV (its first minute). Run by "
            "OrvilNotificationService with limits; not meant to be run by hand.");
        return 0;
    }
    if (mode != "picture" && mode != "sound") {
        std::fputs("usage: orvil-media-decoder picture|sound <INPUT >OUTPUT\n", stderr);
        return 2;
    }
    av_log_set_level(AV_LOG_QUIET);
    ::close_range(3, ~0U, 0);
    confine();
#ifdef ORVIL_MEDIA_DECODER_TEST_SWITCHES
    if (argc >= 3) misbehave(argv[2]);
#endif
    if (mode == "picture")
        picture();
    else
        sound();
    return 0;
}
