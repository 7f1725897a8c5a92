#pragma once
// An encoder that remembers what the capture worker gave it (picture indices and their first
// pixel, every audio sample, whether the run was finished) and fails where the test says.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "video/video_run_encoder.h"

namespace tw::test {

struct RecordedEncoderRun {
  bool opened = false;
  VideoEncoderRequest request;
  std::string ingestAddressAtOpen;
  bool ingestAddressWipedAtClose = false;
  std::vector<uint64_t> pictures;
  std::vector<uint32_t> pictureFirstPixels;
  std::vector<float> audio;  // interleaved
  bool finished = false;
  bool destroyed = false;
  // Scripted failures.
  bool failOpen = false;
  int failAtPicture = -1;
  bool failFinish = false;
  std::string failText = "scripted encoder failure";
  // Runs when the encoder is released, on the worker (a teardown that takes its time).
  std::function<void()> onDestroy;

  uint64_t audioFrames() const { return audio.size() / 2; }
};

class RecordingVideoEncoder : public VideoRunEncoder {
 public:
  RecordingVideoEncoder(std::shared_ptr<RecordedEncoderRun> run, const VideoEncoderRequest& request)
      : run_(std::move(run)) {
    if (run_->failOpen) throw std::runtime_error(run_->failText);
    run_->opened = true;
    run_->request = request;
    if (request.ingestAddress != nullptr) run_->ingestAddressAtOpen = *request.ingestAddress;
    address_ = request.ingestAddress;
  }
  ~RecordingVideoEncoder() override {
    if (address_ != nullptr) {
      bool wiped = true;
      for (const char c : *address_) wiped = wiped && c == '\0';
      run_->ingestAddressWipedAtClose = wiped;
    }
    run_->destroyed = true;
    if (run_->onDestroy) run_->onDestroy();
  }
  void writeVideoFrame(const uint32_t* pixels, uint64_t index) override {
    if (run_->failAtPicture >= 0 && static_cast<int>(run_->pictures.size()) == run_->failAtPicture) {
      throw std::runtime_error(run_->failText);
    }
    run_->pictures.push_back(index);
    run_->pictureFirstPixels.push_back(pixels[0]);
  }
  void writeAudio(const float* samples, uint64_t frames) override {
    run_->audio.insert(run_->audio.end(), samples, samples + frames * 2);
  }
  uint64_t audioFramesWritten() const override { return run_->audioFrames(); }
  void finish() override {
    if (run_->failFinish) throw std::runtime_error(run_->failText);
    run_->finished = true;
  }

 private:
  std::shared_ptr<RecordedEncoderRun> run_;
  const std::string* address_ = nullptr;
};

}  // namespace tw::test
