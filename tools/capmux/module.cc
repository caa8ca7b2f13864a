/*
 * Wraps the library calls the tool's commands make and collects the library's log. LibraryLog
 * installs OnLibraryLog as the log callback. Each line that ExplainsFailure accepts is kept in a
 * shared lastReason, and every line is echoed to stderr only when CAPMUX_LOG is exactly "1". A
 * caller that wants a reason calls ForgetReason, makes one library call and then reads Reason, as
 * FixRecording does around CaptureFixMP4File. CreateMuxer goes from class factory to manager to
 * muxer, and any result other than S_OK becomes a ToolError.
 */
#include "module.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform.h"
#include "qvlog/qvlog.h"
#include "tool_error.h"
#include "utf8.h"

namespace capmux::tool {

namespace {

// Guards lastReason and passLogThrough, which the callback uses from the library's threads while
// the tool's thread resets and reads them.
std::mutex logMutex;
// Each accepted line overwrites it, so it holds the latest one since the last ForgetReason.
std::string lastReason;
bool passLogThrough = false;

// The library logs its progress (Begin and End lines, flushes, sizes read)
// around the one line that says why it refused: an "Error: " line, or one of
// the repair's refusals. Only such a line explains a failure.
constexpr std::string_view kErrorPrefix = "Error: ";
constexpr std::string_view kRepairPrefix = "[CMP4CaptureMuxer::FixOutputFile] ";
constexpr std::string_view kRepairRefusals[] = {
    "Not capture file, skip", "Version not compatible", "no ftyp return",      "found moov return",
    "no mdat return",         "Stream count error",     "Stream parse error",
};

// An "Error: " line is accepted at once. A line with the repair prefix is accepted only if the
// rest ends in ", files kept" or equals a listed refusal exactly, so "[...] Stream count error"
// qualifies but "[...] Stream count error 3" does not.
bool ExplainsFailure(std::string_view line) {
  if (line.substr(0, kErrorPrefix.size()) == kErrorPrefix) return true;
  if (line.substr(0, kRepairPrefix.size()) != kRepairPrefix) return false;
  const std::string_view rest = line.substr(kRepairPrefix.size());
  // A repair that keeps the files says why, ending with this.
  constexpr std::string_view kFilesKept = ", files kept";
  // The size comparison comes first so that substr is never given a start offset beyond a rest
  // shorter than the suffix.
  if (rest.size() >= kFilesKept.size() && rest.substr(rest.size() - kFilesKept.size()) == kFilesKept) return true;
  return std::find(std::begin(kRepairRefusals), std::end(kRepairRefusals), rest) != std::end(kRepairRefusals);
}

// Called on the module's threads too.
void OnLibraryLog(void*, const wchar_t* message) {
  // The conversion happens before locking, so the mutex is held only for the check and the print.
  const std::string line = EncodeUtf8(message);
  std::lock_guard lock(logMutex);
  if (ExplainsFailure(line)) lastReason = line;
  if (passLogThrough) std::fprintf(stderr, "capmux library: %s\n", line.c_str());
}

}  // namespace

LibraryLog::LibraryLog() {
  // Any value but exactly "1", such as "true" or "01", keeps the library's lines off the terminal.
  const char* env = std::getenv("CAPMUX_LOG");
  passLogThrough = env != nullptr && std::strcmp(env, "1") == 0;
  QV_SetLogCallback(OnLibraryLog, nullptr);
}

LibraryLog::~LibraryLog() { QV_SetLogCallback(nullptr, nullptr); }

void LibraryLog::ForgetReason() {
  std::lock_guard lock(logMutex);
  lastReason.clear();
}

std::string LibraryLog::Reason() {
  std::lock_guard lock(logMutex);
  return lastReason;
}

std::wstring WidePath(const std::string& path) {
  std::optional<std::wstring> wide = DecodeUtf8(path);
  // The check runs before the library is given the path.
  if (!wide) throw ToolError("the path '" + Printable(path) + "' is not valid UTF-8");
  return *std::move(wide);
}

ComPtr<ICaptureMultiplexer> CreateMuxer(uint32_t type, const std::string& path) {
  const std::wstring widePath = WidePath(path);
  ComPtr<IClassFactory> factory;
  if (GetClassObject(CLSID_CaptureMuxerMgr, IID_IClassFactory, factory.PutVoid()) != S_OK)
    throw ToolError("the capmux library has no muxer manager");
  ComPtr<ILocalFileMuxerMgr> manager;
  if (factory->CreateInstance(nullptr, IID_ILocalFileMuxerMgr, manager.PutVoid()) != S_OK)
    throw ToolError("the capmux library cannot create a muxer manager");
  ComPtr<ICaptureMultiplexer> muxer;
  // Because of the short-circuit, CreateMuxer is not called when SetOutput fails. A muxer that
  // comes back null with S_OK is refused too.
  if (manager->SetOutput(type, widePath.c_str()) != S_OK || manager->CreateMuxer(muxer.Put()) != S_OK || !muxer)
    throw ToolError("the capmux library cannot create a muxer for " + path);
  return muxer;
}

std::string FixRecording(const std::string& path) {
  const std::wstring widePath = WidePath(path);
  // Clears any older line, so an empty result means this repair logged no refusal and does not
  // reuse an earlier call's reason.
  LibraryLog::ForgetReason();
  CaptureFixMP4File(widePath.c_str());
  // CaptureFixMP4File's own return is not looked at: success is judged only from the log, and
  // empty means no explaining line appeared.
  return LibraryLog::Reason();
}

void CheckWritable(const std::string& path) {
  // TryOpen returns 0 on success, so the body runs only with an errno value, which strerror turns
  // into text.
  if (const int error = TryOpen(path, Access::kWrite))
    throw ToolError("cannot write " + path + ": " + std::strerror(error));
}

uint32_t ParseOutputType(const std::string& text, bool allowWav) {
  if (text == "CMP4") return CaptureFourCC("CMP4");
  if (text == "SMP4") return CaptureFourCC("SMP4");
  // "WAV " with its blank is the FourCC's own spelling, and both forms give the same value.
  // Without allowWav they fall through to the usage error.
  if (allowWav && (text == "WAV" || text == "WAV ")) return CaptureFourCC("WAV ");
  throw UsageError("--type must be " + std::string(allowWav ? "CMP4, SMP4 or WAV" : "CMP4 or SMP4") + ", not '" +
                   text + "'");
}

}  // namespace capmux::tool
