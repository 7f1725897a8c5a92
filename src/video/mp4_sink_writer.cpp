/*
 * Encodes pictures with libx264 and, when sound is on, float samples with AAC, and muxes both into
 * an MP4. The constructor opens encoders and muxer and writes the header; after that pictures go
 * through the colour converter and samples through a FIFO into one shared encode step, which hands
 * finished packets to the muxer. The muxer's bytes leave through callbacks that write and seek on
 * a private descriptor. Negative FFmpeg results become VideoStepError. finalize() has to be the
 * last call, because it drains the encoders and closes that descriptor.
 */
#include "video/mp4_sink_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "video/avi_stream.h"
#include "video/video_step_error.h"

namespace tw {
namespace {

constexpr int kIoBufferBytes = 1 << 16;

// Loops because write() may take only part of the buffer. Returns the full size or a negative
// AVERROR; a write of 0 bytes is turned into EIO, as the loop would otherwise never end.
int WriteToFd(int fd, const uint8_t* data, int size) {
  int left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
    // A signal came before any byte was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
    data += n;
    left -= static_cast<int>(n);
  }
  return size;
}

#if LIBAVFORMAT_VERSION_MAJOR >= 61
// libavformat 61 made the callback's data pointer const, and the function's type has to match the
// one avio_alloc_context takes.
int WritePacket(void* opaque, const uint8_t* data, int size) {
  return WriteToFd(*static_cast<int*>(opaque), data, size);
}
#else
int WritePacket(void* opaque, uint8_t* data, int size) { return WriteToFd(*static_cast<int*>(opaque), data, size); }
#endif

// The MP4 muxer returns to earlier positions to fill in sizes it learns only later, so the output
// needs seeking as well as writing. With AVSEEK_SIZE the call asks for the file's size and must
// leave the position alone.
int64_t SeekFd(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  // AVSEEK_FORCE is FFmpeg's own flag bit; lseek would reject a whence that still carried it.
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// Only negative values are failures: several FFmpeg calls, avformat_write_header among them,
// return positive numbers on success.
void Check(int result, const char* step) {
  if (result < 0) throw VideoStepError(step, result);
}

}  // namespace

// Owns every FFmpeg object of the writer. The I/O context keeps a pointer to the fd member, so an
// Impl must not move in memory while io exists. Pointers start as null and are filled step by
// step, which lets the destructor clean up after a constructor that threw halfway.
struct Mp4SinkWriter::Impl {
  int fd = -1;
  unsigned sampleRate = 0;
  int width = 0;
  int height = 0;
  int fps = 30;
  bool audio = false;
  // Counts what writeAudio took in, including samples that still wait in the FIFO.
  uint64_t audioFramesWritten = 0;
  // Position of the next sound frame in samples, which is also its time stamp, since the encoder's
  // time base is 1 / sampleRate.
  int64_t audioPts = 0;
  int frameSize = 1024;  // samples per AAC frame
  bool headerWritten = false;

  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* sound = nullptr;
  AVStream* videoStream = nullptr;
  AVStream* soundStream = nullptr;
  SwsContext* scaler = nullptr;
  SwrContext* resampler = nullptr;
  AVFrame* picture = nullptr;
  AVFrame* soundFrame = nullptr;
  AVPacket* packet = nullptr;
  AVAudioFifo* fifo = nullptr;
  std::vector<int16_t> pcm;
  std::vector<float> left;
  std::vector<float> right;

  // Frees without flushing or writing a trailer; that is finalize()'s work. The format context
  // goes before the I/O context it points to, and the descriptor goes last.
  ~Impl() {
    av_audio_fifo_free(fifo);
    av_packet_free(&packet);
    av_frame_free(&soundFrame);
    av_frame_free(&picture);
    swr_free(&resampler);
    sws_freeContext(scaler);
    avcodec_free_context(&sound);
    avcodec_free_context(&video);
    if (format != nullptr) avformat_free_context(format);
    if (io != nullptr) {
      // Freed through io because libavformat may have replaced the buffer that was first handed
      // over; avio_context_free does not release it.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    // finalize() sets fd to -1, so a finished file is not closed a second time.
    if (fd >= 0) ::close(fd);
  }

  // Has to run before the header is written, because the header describes the streams and their
  // codec parameters.
  void openVideo(const VideoCaptureSettings& settings) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) throw VideoStepError("H.264 output", AVERROR_ENCODER_NOT_FOUND);
    videoStream = avformat_new_stream(format, nullptr);
    if (videoStream == nullptr) throw VideoStepError("add video stream", AVERROR(ENOMEM));
    video = avcodec_alloc_context3(codec);
    if (video == nullptr) throw VideoStepError("video major type", AVERROR(ENOMEM));
    video->width = width;
    video->height = height;
    // One tick per picture, so a picture's index serves as its time stamp: at 30 fps, index 90 is
    // shown at 3 seconds.
    video->time_base = AVRational{1, fps};
    video->framerate = AVRational{fps, 1};
    video->sample_aspect_ratio = AVRational{1, 1};
    video->field_order = AV_FIELD_PROGRESSIVE;
    video->pix_fmt = AV_PIX_FMT_YUV420P;
    video->bit_rate = static_cast<int64_t>(settings.videoBitrateMbps) * 1000000;
    // The converter below uses the 601 matrix at limited range; the stream says so.
    video->colorspace = AVCOL_SPC_SMPTE170M;
    video->color_primaries = AVCOL_PRI_SMPTE170M;
    video->color_trc = AVCOL_TRC_SMPTE170M;
    video->color_range = AVCOL_RANGE_MPEG;
    // MP4 keeps the codec's parameter sets in the file's header instead of repeating them in the
    // stream. The flag only works if set before avcodec_open2.
    if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The fastest preset: on two cores that other work keeps busy it still writes about two
    // pictures in three at the full window's size where "veryfast" wrote one in three, and the
    // bitrate leaves its larger pictures plenty of room.
    Check(av_opt_set(video->priv_data, "preset", "ultrafast", 0), "video bitrate");
    Check(avcodec_open2(video, codec, nullptr), "H264 encoder / RGB converter");
    // Copied after opening, since only then does the context hold the extradata the header needs.
    Check(avcodec_parameters_from_context(videoStream->codecpar, video), "video FPS");
    // Only a wish: avformat_write_header may choose another time base, which is why encode()
    // rescales every packet.
    videoStream->time_base = video->time_base;
    videoStream->avg_frame_rate = video->framerate;
    // Source and target have the same size, so this converts colours and reduces chroma but does
    // not scale the picture.
    scaler = sws_getContext(width, height, AV_PIX_FMT_BGR0, width, height, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                            nullptr, nullptr, nullptr);
    if (scaler == nullptr) throw VideoStepError("RGB32 input", AVERROR(EINVAL));
    picture = av_frame_alloc();
    if (picture == nullptr) throw VideoStepError("video buffer", AVERROR(ENOMEM));
    // av_frame_get_buffer works out the planes from format, width and height, so these come first.
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    Check(av_frame_get_buffer(picture, 0), "video buffer");
  }

  // Like openVideo, this must precede the header. It also builds the path from interleaved 16-bit
  // samples to the planar floats the AAC encoder takes.
  void openSound(const VideoCaptureSettings& settings) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) throw VideoStepError("AAC output", AVERROR_ENCODER_NOT_FOUND);
    soundStream = avformat_new_stream(format, nullptr);
    if (soundStream == nullptr) throw VideoStepError("add AAC stream", AVERROR(ENOMEM));
    sound = avcodec_alloc_context3(codec);
    if (sound == nullptr) throw VideoStepError("audio output type", AVERROR(ENOMEM));
    sound->sample_fmt = AV_SAMPLE_FMT_FLTP;
    sound->sample_rate = static_cast<int>(sampleRate);
    av_channel_layout_default(&sound->ch_layout, 2);
    sound->bit_rate = static_cast<int64_t>(settings.audioKbps) * 1000;
    sound->time_base = AVRational{1, static_cast<int>(sampleRate)};
    if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) sound->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    Check(avcodec_open2(sound, codec, nullptr), "AAC encoder / PCM input");
    Check(avcodec_parameters_from_context(soundStream->codecpar, sound), "AAC sample rate");
    soundStream->time_base = sound->time_base;

    AVChannelLayout stereo{};
    av_channel_layout_default(&stereo, 2);
    // Rate and channel layout are equal on both sides; only the sample format changes, so as many
    // frames come out as go in.
    Check(swr_alloc_set_opts2(&resampler, &stereo, AV_SAMPLE_FMT_FLTP, static_cast<int>(sampleRate), &stereo,
                              AV_SAMPLE_FMT_S16, static_cast<int>(sampleRate), 0, nullptr),
          "PCM format");
    av_channel_layout_uninit(&stereo);
    Check(swr_init(resampler), "PCM format");
    // 4096 is a starting size; av_audio_fifo_write enlarges the FIFO when more arrives.
    fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 4096);
    if (fifo == nullptr) throw VideoStepError("audio buffer", AVERROR(ENOMEM));
    soundFrame = av_frame_alloc();
    if (soundFrame == nullptr) throw VideoStepError("audio buffer", AVERROR(ENOMEM));
    soundFrame->format = AV_SAMPLE_FMT_FLTP;
    soundFrame->sample_rate = static_cast<int>(sampleRate);
    Check(av_channel_layout_copy(&soundFrame->ch_layout, &sound->ch_layout), "AAC channels");
    // An encoder that accepts frames of any length reports 0 here; 1024 then serves as the block
    // size.
    frameSize = sound->frame_size > 0 ? sound->frame_size : 1024;
    // The buffer is allocated for a full frame, so encodeSound may later lower nb_samples but must
    // not exceed frameSize.
    soundFrame->nb_samples = frameSize;
    Check(av_frame_get_buffer(soundFrame, 0), "audio buffer");
  }

  // Sends one frame (null drains the encoder) and writes every packet it gives.
  void encode(AVCodecContext* codec, AVStream* stream, AVFrame* frame, const char* step) {
    // Taking out every packet after each send keeps the encoder able to accept the next frame;
    // otherwise a later send could fail with EAGAIN.
    Check(avcodec_send_frame(codec, frame), step);
    for (;;) {
      const int received = avcodec_receive_packet(codec, packet);
      // EAGAIN means the encoder wants more input first, and EOF that a drained encoder has
      // nothing left. Both are normal ends.
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      Check(received, step);
      // From the encoder's ticks to the stream's: with a stream time base of 1/15360, picture 3 at
      // 30 fps (0.1 s) becomes 1536.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // Takes over the packet's data and leaves the packet blank, so it can be used again without
      // an unref. The muxer may hold packets back to put both streams in time order.
      Check(av_interleaved_write_frame(format, packet), step);
    }
  }

  // Moves count samples from the FIFO into the encoder. count must be at most frameSize; only the
  // last frame of a recording may be shorter.
  void encodeSound(int count) {
    // The encoder may still hold a reference to the previous samples; in that case the frame gets
    // a new buffer instead of overwriting them.
    Check(av_frame_make_writable(soundFrame), "lock audio buffer");
    soundFrame->nb_samples = count;
    if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(soundFrame->data), count) != count) {
      throw VideoStepError("audio length", AVERROR(EIO));
    }
    // The stamp is the number of samples sent before this frame: 0, 1024, 2048 and so on for
    // frames of 1024.
    soundFrame->pts = audioPts;
    audioPts += count;
    encode(sound, soundStream, soundFrame, "MP4 write AAC");
  }
};

Mp4SinkWriter::Mp4SinkWriter(int fd, unsigned sampleRate, int width, int height,
                             const VideoCaptureSettings& settings)
    : impl_(std::make_unique<Impl>()) {
  // The libraries' own notices would otherwise go to stderr on every run.
  av_log_set_level(AV_LOG_ERROR);
  Impl& s = *impl_;
  s.sampleRate = sampleRate;
  s.width = width;
  s.height = height;
  s.fps = settings.fps;
  s.audio = settings.audio;
  // The caller's descriptor stays open when this copy is closed, but both share one file position,
  // so the caller should not write or seek meanwhile.
  s.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (s.fd < 0) throw VideoStepError("MP4 sink writer", AVERROR(errno));

  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) throw VideoStepError("MP4 sink writer", AVERROR(ENOMEM));
  // From here on the buffer belongs to the I/O context. The callbacks receive the address of s.fd.
  s.io = avio_alloc_context(buffer, kIoBufferBytes, 1, &s.fd, nullptr, &WritePacket, &SeekFd);
  if (s.io == nullptr) {
    av_free(buffer);
    throw VideoStepError("MP4 sink writer", AVERROR(ENOMEM));
  }
  Check(avformat_alloc_output_context2(&s.format, nullptr, "mp4", nullptr), "MP4 sink writer");
  s.format->pb = s.io;
  // Tells libavformat that pb was supplied from outside and is not its own to close.
  s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  s.packet = av_packet_alloc();
  if (s.packet == nullptr) throw VideoStepError("MP4 sink writer", AVERROR(ENOMEM));

  s.openVideo(settings);
  if (s.audio) s.openSound(settings);
  Check(avformat_write_header(s.format, nullptr), "MP4 BeginWriting");
  s.headerWritten = true;
}

Mp4SinkWriter::~Mp4SinkWriter() = default;

// Expects width * height 32-bit pixels without padding between rows.
void Mp4SinkWriter::writeVideoFrame(const uint32_t* pixels, uint64_t index) {
  Impl& s = *impl_;
  Check(av_frame_make_writable(s.picture), "lock video buffer");
  const int rowBytes = s.width * 4;
  // The frame buffer runs bottom row first: start at its last row and step backwards.
  const uint8_t* source[1] = {reinterpret_cast<const uint8_t*>(pixels) +
                              static_cast<size_t>(s.height - 1) * static_cast<size_t>(rowBytes)};
  // A negative stride walks upwards through memory: at 1920 x 1080 the source starts at byte 1079
  // * 7680 = 8286720 and each row lies 7680 bytes before the last.
  const int sourceStride[1] = {-rowBytes};
  if (sws_scale(s.scaler, source, sourceStride, 0, s.height, s.picture->data, s.picture->linesize) != s.height) {
    throw VideoStepError("video length", AVERROR(EINVAL));
  }
  // Indexes must rise from call to call. A skipped index is allowed and simply keeps the picture
  // before it on screen longer.
  s.picture->pts = static_cast<int64_t>(index);
  s.encode(s.video, s.videoStream, s.picture, "MP4 write video");
}

// Takes interleaved stereo, two floats per frame. Samples become 16-bit PCM, then two planes of
// floats, then wait in the FIFO until a full encoder frame is there: 2500 frames on an empty FIFO
// with frameSize 1024 give two encoded frames and leave 452.
void Mp4SinkWriter::writeAudio(const float* samples, uint64_t frames) {
  Impl& s = *impl_;
  if (!s.audio || frames == 0) return;
  const size_t n = static_cast<size_t>(frames);
  // These vectors are members so that their memory is reused from one block to the next.
  s.pcm.resize(n * 2);
  s.left.resize(n);
  s.right.resize(n);
  ConvertToPcm16(samples, n * 2, s.pcm.data());
  const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(s.pcm.data())};
  uint8_t* out[2] = {reinterpret_cast<uint8_t*>(s.left.data()), reinterpret_cast<uint8_t*>(s.right.data())};
  const int converted = swr_convert(s.resampler, out, static_cast<int>(n), in, static_cast<int>(n));
  Check(converted, "PCM format");
  if (av_audio_fifo_write(s.fifo, reinterpret_cast<void**>(out), converted) != converted) {
    throw VideoStepError("audio buffer", AVERROR(ENOMEM));
  }
  // Reached only once the FIFO has taken the block, so a block that failed earlier is not counted.
  s.audioFramesWritten += frames;
  while (av_audio_fifo_size(s.fifo) >= s.frameSize) s.encodeSound(s.frameSize);
}

uint64_t Mp4SinkWriter::audioFramesWritten() const { return impl_->audioFramesWritten; }

// The order matters: leftover samples, then both encoders' delayed packets, then the trailer,
// which needs to know all packets. No picture or sound can be written afterwards.
void Mp4SinkWriter::finalize() {
  Impl& s = *impl_;
  if (s.audio) {
    // Samples too few for a full frame would otherwise be lost from the end of the recording.
    if (const int rest = av_audio_fifo_size(s.fifo); rest > 0) s.encodeSound(rest);
    s.encode(s.sound, s.soundStream, nullptr, "MP4 Finalize");
  }
  s.encode(s.video, s.videoStream, nullptr, "MP4 Finalize");
  Check(av_write_trailer(s.format), "MP4 Finalize");
  avio_flush(s.io);
  // avio_flush returns nothing; a failed write from the callback is remembered in the context and
  // has to be asked for.
  Check(s.io->error, "MP4 Finalize");
  // Cleared before closing so that the destructor does not close the number again, even when
  // close() reports an error.
  const int fd = s.fd;
  s.fd = -1;
  if (::close(fd) != 0) throw VideoStepError("MP4 Finalize", AVERROR(errno));
}

}  // namespace tw
