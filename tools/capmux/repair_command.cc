// capmux repair: finishes recordings cut off before Close (a crash, a killed
// process) from the recovery dump beside them, through the module's
// CaptureFixMP4File, then reads each one back to tell what was recovered.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "args.h"
#include "commands.h"
#include "event_data.h"
#include "input_file.h"
#include "media_probe.h"
#include "module.h"
#include "mp4_boxes.h"
#include "platform.h"
#include "recording_files.h"
#include "tool_error.h"

namespace capmux::tool {

const char kRepairUsage[] =
    "usage: capmux repair FILE...\n"
    "       capmux repair --scan DIR\n"
    "\n"
    "Repairs each recording that still has its recovery dump (FILE.midx) beside it,\n"
    "through the library's CaptureFixMP4File, and reports what was recovered\n"
    "(tracks, samples, duration, events). --scan finds every recording with a dump\n"
    "beside it under DIR; a folder it cannot read is reported and passed over.\n"
    "Exits 0 only when every file ends playable.\n";

namespace {

namespace fs = std::filesystem;

uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(FsPath(path), ec);
  return ec ? 0 : size;
}

size_t EventCount(const std::string& path) {
  try {
    InputFile file(path);
    const std::optional<BoxList> boxes = ReadTopLevelBoxes(file);
    if (!boxes) return 0;
    const auto payload = ReadEventBox(file, *boxes);
    return payload ? ParseEventData(*payload, path).events.size() : 0;
  } catch (const ToolError&) {
    return 0;  // the count is a detail of the report; playability decides
  }
}

void PrintRecovered(const MediaInfo& media, size_t events) {
  int64_t samples = 0;
  double duration = 0;
  for (const TrackInfo& t : media.tracks) {
    samples += t.samples;
    duration = std::max(duration, t.duration);
  }
  std::printf("  recovered: %zu tracks, %lld samples, %.3f s, %zu events\n", media.tracks.size(),
              static_cast<long long>(samples), duration, events);
  for (const TrackInfo& t : media.tracks) {
    std::printf("    #%d %s %s: %lld samples, %.3f s\n", t.index, t.type.c_str(), t.codec.c_str(),
                static_cast<long long>(t.samples), t.duration);
  }
}

// True when the file ends playable; throws ToolError when it cannot be
// read or named to the module.
bool Repair(const std::string& path) {
  CheckReadable(path);
  const Beside before = FilesBeside(path);
  if (!before.hasDump) {
    if (ProbeMedia(path).playable()) {
      std::printf("%s: no recovery dump beside it; it plays, nothing to repair\n", path.c_str());
      return true;
    }
    std::fprintf(stderr, "capmux: %s: no recovery dump beside it, and it does not play\n", path.c_str());
    return false;
  }
  std::printf("%s: %llu bytes, recovery dump %llu bytes", path.c_str(), static_cast<unsigned long long>(SizeOf(path)),
              static_cast<unsigned long long>(SizeOf(before.dump)));
  if (before.hasSideFile)
    std::printf(", event side file %llu bytes", static_cast<unsigned long long>(SizeOf(before.sideFile)));
  std::printf("\n");
  std::fflush(stdout);

  const std::string refusal = FixRecording(path);
  const MediaInfo media = ProbeMedia(path);
  const Beside after = FilesBeside(path);
  if (!media.playable()) {
    // The library's own reason when it refused, else what the player finds.
    const std::string why = refusal.empty() ? "it does not play (" + media.problem() + ")" : refusal;
    std::fprintf(stderr, "capmux: %s: repair failed: %s\n", path.c_str(), why.c_str());
    return false;
  }
  PrintRecovered(media, EventCount(path));
  if (after.hasDump) std::printf("  the recovery dump is still there: %s\n", after.dump.c_str());
  return true;
}

// One line on standard error for a file that failed, so the others go on.
bool RepairOne(const std::string& path) {
  try {
    return Repair(path);
  } catch (const ToolError& e) {
    std::fprintf(stderr, "capmux: %s\n", e.what());
    return false;
  }
}

void ReportUnreadable(const fs::path& path, const std::error_code& ec) {
  std::fprintf(stderr, "capmux: cannot read %s: %s\n", Utf8Path(path).c_str(), ec.message().c_str());
}

// The entries of one folder, closed again before the walk goes deeper. When
// it cannot be opened or read to its end, says so and gives what it read.
std::vector<fs::directory_entry> ReadFolder(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(*it);
  if (ec) ReportUnreadable(folder, ec);
  return entries;
}

// Every recording under `dir` with a dump beside it, in path order. A folder
// or an entry that cannot be read is reported and passed over, and the walk
// goes on with the others. Links to folders are not followed.
std::vector<std::string> Scan(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(FsPath(dir), ec)) throw ToolError("cannot scan " + dir + ": not a directory");
  std::vector<std::string> found;
  std::vector<fs::path> pending = {FsPath(dir)};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    for (const fs::directory_entry& entry : ReadFolder(folder)) {
      const fs::file_status status = entry.symlink_status(ec);
      if (ec) {
        ReportUnreadable(entry.path(), ec);
        continue;
      }
      if (fs::is_directory(status)) {
        pending.push_back(entry.path());
        continue;
      }
      if (entry.path().extension() != ".midx" || !entry.is_regular_file(ec)) continue;
      fs::path recording = entry.path();
      recording.replace_extension();
      if (fs::is_regular_file(recording, ec)) {
        found.push_back(Utf8Path(recording));
      } else {
        std::printf("%s: a recovery dump without its recording, skipped\n", Utf8Path(entry.path()).c_str());
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

int RunRepair(const Tokens& tokens) {
  const Args args(tokens, {{"scan", true}});
  if (args.help()) {
    std::fputs(kRepairUsage, stdout);
    return 0;
  }
  std::vector<std::string> files;
  if (const auto dir = args.Value("scan")) {
    if (!args.positionals().empty()) throw UsageError("repair takes either files or --scan DIR, not both");
    files = Scan(CheckedPath(*dir));
    if (files.empty()) {
      std::printf("no recording with a recovery dump under %s\n", dir->c_str());
      return 0;
    }
  } else {
    files = args.positionals();
    if (files.empty()) throw UsageError("repair needs at least one file, or --scan DIR");
    for (const std::string& file : files) CheckedPath(file);
  }
  size_t playable = 0;
  for (const std::string& file : files) playable += RepairOne(file) ? 1 : 0;
  if (files.size() > 1) std::printf("%zu of %zu recordings play\n", playable, files.size());
  return playable == files.size() ? 0 : kExitFailure;
}

}  // namespace capmux::tool
