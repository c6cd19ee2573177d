#include "AudioConvert.h"

extern "C" {
#include <libavutil/log.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cstdio>
#include <cstring>
#include <memory>

namespace cli {
namespace {

// A recording of an hour is far longer than any voicemail.
constexpr int64_t kMaxSamples = int64_t(3600) * 48000;

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct OutputFreer {
  void operator()(AVFormatContext* c) const {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ResamplerFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

}  // namespace

bool IsAmrFile(const std::string& source) {
  FILE* file = fopen(source.c_str(), "rb");
  if (!file) return false;
  char head[6] = {};
  const bool amr = fread(head, 1, sizeof head, file) == sizeof head && memcmp(head, "#!AMR", 5) == 0;
  fclose(file);
  return amr;
}

bool ConvertToWav(const std::string& source, const std::string& target) {
  // The libraries' notes on a recording (estimated durations, a damaged
  // frame) are not the user's business: the result says what matters.
  av_log_set_level(AV_LOG_FATAL);
  AVFormatContext* rawInput = nullptr;
  if (avformat_open_input(&rawInput, source.c_str(), nullptr, nullptr) != 0) return false;
  std::unique_ptr<AVFormatContext, InputCloser> input(rawInput);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return false;
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) return false;
  std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), input->streams[stream]->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0)
    return false;
  const int rate = decoder->sample_rate > 0 ? decoder->sample_rate : 8000;
  AVChannelLayout layout;
  av_channel_layout_default(&layout, decoder->ch_layout.nb_channels > 0 ? decoder->ch_layout.nb_channels : 1);

  SwrContext* rawResampler = nullptr;
  if (swr_alloc_set_opts2(&rawResampler, &layout, AV_SAMPLE_FMT_S16, rate, &decoder->ch_layout,
                          decoder->sample_fmt, rate, 0, nullptr) < 0)
    return false;
  std::unique_ptr<SwrContext, ResamplerFreer> resampler(rawResampler);
  if (swr_init(resampler.get()) < 0) return false;

  AVFormatContext* rawOutput = nullptr;
  if (avformat_alloc_output_context2(&rawOutput, nullptr, "wav", target.c_str()) < 0 || !rawOutput) return false;
  std::unique_ptr<AVFormatContext, OutputFreer> output(rawOutput);
  AVStream* out = avformat_new_stream(output.get(), nullptr);
  if (!out) return false;
  out->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  out->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  out->codecpar->sample_rate = rate;
  out->codecpar->format = AV_SAMPLE_FMT_S16;
  av_channel_layout_copy(&out->codecpar->ch_layout, &layout);
  out->codecpar->bits_per_coded_sample = 16;
  out->codecpar->block_align = 2 * layout.nb_channels;
  out->codecpar->bit_rate = int64_t(rate) * 16 * layout.nb_channels;
  out->time_base = AVRational{1, rate};
  bool ok = avio_open(&output->pb, target.c_str(), AVIO_FLAG_WRITE) >= 0 &&
            avformat_write_header(output.get(), nullptr) >= 0;

  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  int64_t written = 0;
  auto writeFrame = [&]() {
    const int capacity = swr_get_out_samples(resampler.get(), frame->nb_samples);
    if (capacity <= 0) return true;
    std::unique_ptr<AVPacket, PacketFreer> pcm(av_packet_alloc());
    if (!pcm || av_new_packet(pcm.get(), capacity * 2 * layout.nb_channels) < 0) return false;
    uint8_t* planes[1] = {pcm->data};
    const int samples = swr_convert(resampler.get(), planes, capacity,
                                    const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (samples < 0) return false;
    if (samples == 0) return true;
    av_shrink_packet(pcm.get(), samples * 2 * layout.nb_channels);
    pcm->stream_index = out->index;
    pcm->pts = pcm->dts = written;
    pcm->duration = samples;
    written += samples;
    return av_write_frame(output.get(), pcm.get()) >= 0;
  };
  while (ok && packet && frame && av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream && avcodec_send_packet(decoder.get(), packet.get()) >= 0) {
      while (ok && avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
        ok = writeFrame() && written <= kMaxSamples;
        av_frame_unref(frame.get());
      }
    }
    av_packet_unref(packet.get());
  }
  if (ok && decoder) {
    avcodec_send_packet(decoder.get(), nullptr);
    while (ok && avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      ok = writeFrame();
      av_frame_unref(frame.get());
    }
  }
  ok = ok && written > 0 && av_write_trailer(output.get()) >= 0;
  av_channel_layout_uninit(&layout);
  output.reset();
  if (!ok) remove(target.c_str());
  return ok;
}

}  // namespace cli
