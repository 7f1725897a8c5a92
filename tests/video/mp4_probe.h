/*
 * Decodes the first eight streams of a file in one pass and gathers what a test compares into a
 * plain struct. Each packet goes to its stream's decoder, and one shared step then empties that
 * decoder, adding sound to running sums and pictures to a list; at the end the decoders are
 * flushed through the same step. A file that cannot be opened leaves the fields at their defaults,
 * so callers look at the opened flag first.
 */
#pragma once
// Reads a recording back with libavformat and libavcodec: its streams, their lengths, the
// sound's loudness and, for chosen points of the picture, the colour of every decoded frame.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tw::test {

struct Mp4Probe {
  bool opened = false;
  std::string videoCodec, audioCodec;
  int width = 0, height = 0;
  double frameRate = 0.0;
  int sampleRate = 0;
  // Taken from the container's stream headers, not counted from the decoded frames.
  double videoSeconds = 0.0, audioSeconds = 0.0;
  double audioRms = 0.0;  // over the whole sound track
  std::vector<float> audioLeft;  // the decoded left channel, from the track's start
  // Per decoded picture: its time and the RGB colour at each probe point (x, y from the top).
  struct Picture {
    double seconds = 0.0;
    // Each is 0xRRGGBB, in the order of the points passed in.
    std::vector<uint32_t> colours;
  };
  std::vector<Picture> pictures;
};

// Durations count time base ticks: 30720 ticks of 1/15360 s are 2 s. An unknown duration is a
// negative value and gives 0.
inline double StreamSeconds(const AVStream* s) {
  return s->duration > 0 ? s->duration * av_q2d(s->time_base) : 0.0;
}

// The points must lie inside the picture, as they are turned into buffer offsets unchecked.
inline Mp4Probe ProbeMp4(const std::string& path, const std::vector<std::pair<int, int>>& points) {
  Mp4Probe probe;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return probe;
  avformat_find_stream_info(format, nullptr);
  probe.opened = true;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // A null entry marks a stream without a decoder, whose packets are passed over.
  AVCodecContext* decoders[8] = {};
  double sumSquares = 0.0;
  uint64_t samples = 0;
  SwsContext* toRgb = nullptr;
  std::vector<uint8_t> rgb;
  for (unsigned i = 0; i < format->nb_streams && i < 8; ++i) {
    const AVStream* s = format->streams[i];
    const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
    if (codec == nullptr) continue;
    decoders[i] = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoders[i], s->codecpar);
    avcodec_open2(decoders[i], codec, nullptr);
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      probe.videoCodec = avcodec_get_name(s->codecpar->codec_id);
      probe.width = s->codecpar->width;
      probe.height = s->codecpar->height;
      probe.frameRate = av_q2d(s->r_frame_rate);
      probe.videoSeconds = StreamSeconds(s);
    } else if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      probe.audioCodec = avcodec_get_name(s->codecpar->codec_id);
      probe.sampleRate = s->codecpar->sample_rate;
      probe.audioSeconds = StreamSeconds(s);
    }
  }
  const auto drain = [&](unsigned index) {
    AVCodecContext* c = decoders[index];
    // Ends when the decoder wants another packet, and after the flush when it has no frames left.
    while (avcodec_receive_frame(c, frame) == 0) {
      if (c->codec_type == AVMEDIA_TYPE_AUDIO && frame->format == AV_SAMPLE_FMT_FLTP) {
        const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
        probe.audioLeft.insert(probe.audioLeft.end(), left, left + frame->nb_samples);
        for (int ch = 0; ch < frame->ch_layout.nb_channels; ++ch) {
          const auto* data = reinterpret_cast<const float*>(frame->extended_data[ch]);
          for (int n = 0; n < frame->nb_samples; ++n) sumSquares += double(data[n]) * data[n];
          // Counted per channel, so a stereo frame of 1024 adds 2048 and the loudness is the mean
          // over both channels.
          samples += static_cast<uint64_t>(frame->nb_samples);
        }
      } else if (c->codec_type == AVMEDIA_TYPE_VIDEO) {
        // The size stays the same, so only the pixel format is converted; the context is reused
        // until size or format changes.
        toRgb = sws_getCachedContext(toRgb, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                     frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr,
                                     nullptr);
        rgb.resize(static_cast<size_t>(frame->width) * frame->height * 3);
        uint8_t* out[1] = {rgb.data()};
        const int stride[1] = {frame->width * 3};
        sws_scale(toRgb, frame->data, frame->linesize, 0, frame->height, out, stride);
        Mp4Probe::Picture picture;
        picture.seconds = frame->best_effort_timestamp * av_q2d(format->streams[index]->time_base);
        for (const auto& [x, y] : points) {
          // Rows are packed without padding: in a picture 320 wide, point (10, 5) starts at byte
          // (5 * 320 + 10) * 3 = 4830.
          const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * frame->width + x) * 3;
          picture.colours.push_back((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
        }
        probe.pictures.push_back(picture);
      }
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    const auto index = static_cast<unsigned>(packet->stream_index);
    if (index < 8 && decoders[index] != nullptr && avcodec_send_packet(decoders[index], packet) >= 0) drain(index);
    av_packet_unref(packet);
  }
  for (unsigned i = 0; i < 8; ++i) {
    if (decoders[i] == nullptr) continue;
    // A null packet starts the flush. Without it the last pictures and sound the decoder still
    // holds back would be missing.
    avcodec_send_packet(decoders[i], nullptr);
    drain(i);
    avcodec_free_context(&decoders[i]);
  }
  probe.audioRms = samples > 0 ? std::sqrt(sumSquares / static_cast<double>(samples)) : 0.0;
  sws_freeContext(toRgb);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avformat_close_input(&format);
  return probe;
}

// Whether two RGB colours are within `tolerance` on every channel (H.264 rounds colours).
inline bool NearColour(uint32_t a, uint32_t b, int tolerance = 40) {
  for (int shift : {16, 8, 0}) {
    // The channels become signed before the subtraction, which would otherwise wrap below zero.
    // 0xFF0000 and 0xE01010 differ by 31, 16 and 16, so they count as near at 40.
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance) {
      return false;
    }
  }
  return true;
}

}  // namespace tw::test
