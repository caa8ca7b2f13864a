// GStreamer playback of a finished file, counted at appsinks.
#include "gst_playback.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <deque>
#include <mutex>
#include <sstream>

namespace capmux::testing {

namespace {

// A stuck pipeline must not hang the suite; the files tests play take well
// under a second.
constexpr GstClockTime kTimeout = 30 * GST_SECOND;

// The decoder for a demuxer pad's media type; "" for raw audio, nullptr for
// a codec the recordings never hold.
const char* DecoderFor(const std::string& media) {
  if (media == "video/x-h264") return "avdec_h264";
  if (media == "video/x-h265") return "avdec_h265";
  if (media == "video/x-av1") return "av1dec";  // libaom's, from the "bad" set
  if (media == "audio/x-opus") return "opusdec";  // libopus, as playbin picks it: avdec_opus takes 2 channels at most
  if (media == "image/jpeg") return "avdec_mjpeg";
  if (media == "audio/mpeg") return "avdec_aac";
  if (media == "audio/x-raw") return "";
  return nullptr;
}

// GLib criticals and warnings (a failed assertion inside an element, say)
// mean the file did not play cleanly even when the bus stayed quiet; they go
// to the running check's errors.
std::mutex logLock;
std::vector<std::string>* logSink = nullptr;

void OnGLibLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
    std::lock_guard<std::mutex> guard(logLock);
    if (logSink != nullptr) logSink->push_back(std::string(domain != nullptr ? domain : "GLib") + ": " + message);
  }
  g_log_default_handler(domain, level, message, nullptr);
}

struct Playback {
  GstElement* pipeline = nullptr;
  std::mutex lock;  // pads come and buffers flow on the demuxer's thread
  std::deque<GstStreamReport> streams;  // stable addresses for the sinks
  std::vector<std::string> errors;
};

GstFlowReturn OnSample(GstAppSink* sink, gpointer data) {
  auto* stream = static_cast<GstStreamReport*>(data);
  Playback* playback = static_cast<Playback*>(g_object_get_data(G_OBJECT(sink), "playback"));
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  const GstSegment* segment = gst_sample_get_segment(sample);
  std::lock_guard<std::mutex> guard(playback->lock);
  ++stream->buffers;
  if (buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer)) {
    const GstClockTime running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (GST_CLOCK_TIME_IS_VALID(running)) {
      stream->times.push_back(static_cast<int64_t>(running));
      stream->end = GST_BUFFER_DURATION_IS_VALID(buffer)
                        ? static_cast<int64_t>(running + GST_BUFFER_DURATION(buffer))
                        : -1;
    }
  }
  GstAudioInfo info;
  if (!stream->video && buffer != nullptr && gst_audio_info_from_caps(&info, gst_sample_get_caps(sample)) &&
      GST_AUDIO_INFO_BPF(&info) > 0) {
    // Planar buffers say how many samples they hold; interleaved ones are
    // exactly that many frames.
    const GstAudioMeta* meta = gst_buffer_get_audio_meta(buffer);
    const auto samples = static_cast<int64_t>(meta != nullptr ? meta->samples
                                                              : gst_buffer_get_size(buffer) / GST_AUDIO_INFO_BPF(&info));
    stream->sampleRate = GST_AUDIO_INFO_RATE(&info);
    stream->samples.push_back(samples);
    stream->audioSamples += samples;
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Each new demuxer pad gets its decoder and a sink of its own.
void OnPadAdded(GstElement*, GstPad* pad, gpointer data) {
  auto* playback = static_cast<Playback*>(data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const std::string media = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  gst_caps_unref(caps);

  std::lock_guard<std::mutex> guard(playback->lock);
  const char* decoderName = DecoderFor(media);
  if (decoderName == nullptr) {
    playback->errors.push_back("no decoder for " + media);
    return;
  }
  GstStreamReport& stream = playback->streams.emplace_back();
  stream.caps = media;
  stream.video = media.rfind("video/", 0) == 0 || media == "image/jpeg";

  // A queue gives each stream a thread of its own, as in a player: the sinks
  // preroll one by one, and a stream waiting at its sink cannot hold back the
  // demuxer that still has to feed the others.
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  GstElement* decoder = *decoderName != '\0' ? gst_element_factory_make(decoderName, nullptr) : nullptr;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (queue == nullptr || (*decoderName != '\0' && decoder == nullptr) || sink == nullptr) {
    playback->errors.push_back(std::string("element missing: ") +
                               (queue == nullptr ? "queue" : sink == nullptr ? "appsink" : decoderName));
    for (GstElement* e : {queue, decoder, sink}) {
      if (e != nullptr) gst_object_unref(e);
    }
    return;
  }
  // As fast as it decodes, nothing dropped for lateness.
  g_object_set(sink, "sync", FALSE, "qos", FALSE, nullptr);
  g_object_set_data(G_OBJECT(sink), "playback", playback);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = OnSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &stream, nullptr);

  gst_bin_add_many(GST_BIN(playback->pipeline), queue, sink, nullptr);
  if (decoder != nullptr) {
    gst_bin_add(GST_BIN(playback->pipeline), decoder);
    gst_element_link_many(queue, decoder, sink, nullptr);
  } else {
    gst_element_link(queue, sink);
  }
  // Downstream first, so nothing flows into an element not yet running.
  gst_element_sync_state_with_parent(sink);
  if (decoder != nullptr) gst_element_sync_state_with_parent(decoder);
  gst_element_sync_state_with_parent(queue);
  GstPad* input = gst_element_get_static_pad(queue, "sink");
  if (gst_pad_link(pad, input) != GST_PAD_LINK_OK) playback->errors.push_back("cannot link the " + media + " pad");
  gst_object_unref(input);
}

std::string Describe(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    gst_message_parse_error(message, &error, &debug);
  } else {
    gst_message_parse_warning(message, &error, &debug);
  }
  std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                     (error != nullptr ? error->message : "?");
  if (debug != nullptr) text += std::string(" (") + debug + ")";
  if (error != nullptr) g_error_free(error);
  g_free(debug);
  return text;
}

}  // namespace

// GLib and GStreamer keep some allocations for the life of the process (the
// type system, the plugin registry, thread pools), and libx265 loses some
// of its frame filters' buffers when an encoder closes; LeakSanitizer must
// not count them against the code under test.
#if defined(__SANITIZE_ADDRESS__)
#define CAPMUX_GST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CAPMUX_GST_UNDER_ASAN 1
#endif
#endif
#ifdef CAPMUX_GST_UNDER_ASAN
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgst\nleak:libx265.so\n";
}
#endif

std::string GstPlaybackReport::Summary() const {
  std::ostringstream out;
  out << (finished ? "played to the end" : "did not finish") << "\n";
  for (const std::string& e : errors) out << "  error: " << e << "\n";
  for (const std::string& w : warnings) out << "  warning: " << w << "\n";
  for (const GstStreamReport& s : streams) {
    out << "  " << s.caps << ": " << s.buffers << (s.video ? " frames" : " buffers");
    if (!s.video) out << ", " << s.audioSamples << " samples";
    out << ", " << s.first() << " .. " << s.last() << " ns, ends " << s.end << " ns\n";
  }
  return out.str();
}

GstPlaybackReport GstPlaybackCheck(const std::string& path) {
  static std::once_flag initialised;
  std::call_once(initialised, [] {
    gst_init(nullptr, nullptr);
    g_log_set_default_handler(OnGLibLog, nullptr);
  });

  GstPlaybackReport report;
  Playback playback;
  playback.pipeline = gst_pipeline_new(nullptr);
  GstElement* source = gst_element_factory_make("filesrc", nullptr);
  GstElement* demuxer = gst_element_factory_make("qtdemux", nullptr);
  if (source == nullptr || demuxer == nullptr) {
    report.errors.push_back(source == nullptr ? "element missing: filesrc" : "element missing: qtdemux");
    if (source != nullptr) gst_object_unref(source);
    if (demuxer != nullptr) gst_object_unref(demuxer);
    gst_object_unref(playback.pipeline);
    return report;
  }
  g_object_set(source, "location", path.c_str(), nullptr);
  gst_bin_add_many(GST_BIN(playback.pipeline), source, demuxer, nullptr);
  gst_element_link(source, demuxer);
  g_signal_connect(demuxer, "pad-added", G_CALLBACK(OnPadAdded), &playback);
  std::vector<std::string> logged;
  {
    std::lock_guard<std::mutex> guard(logLock);
    logSink = &logged;
  }

  GstBus* bus = gst_element_get_bus(playback.pipeline);
  if (gst_element_set_state(playback.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    report.errors.push_back("the pipeline did not start");
  }
  for (bool done = false; !done;) {
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, kTimeout, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING | GST_MESSAGE_EOS));
    if (message == nullptr) {
      report.errors.push_back("no end of stream after 30 s");
      break;
    }
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_EOS:
        report.finished = true;
        done = true;
        break;
      case GST_MESSAGE_ERROR:
        report.errors.push_back(Describe(message));
        done = true;
        break;
      default:
        report.warnings.push_back(Describe(message));
        break;
    }
    gst_message_unref(message);
  }
  // Stops the streaming threads: nothing touches the reports after this.
  gst_element_set_state(playback.pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(playback.pipeline);

  {
    std::lock_guard<std::mutex> guard(logLock);
    logSink = nullptr;
  }
  report.errors.insert(report.errors.begin(), playback.errors.begin(), playback.errors.end());
  report.errors.insert(report.errors.end(), logged.begin(), logged.end());
  report.streams.assign(playback.streams.begin(), playback.streams.end());
  return report;
}

}  // namespace capmux::testing
