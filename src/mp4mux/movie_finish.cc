#include "mp4mux/movie_finish.h"

#include "events/event_box.h"
#include "mp4/box_writer.h"
#include "mp4/file_boxes.h"
#include "support/avio_file.h"

namespace capmux {

FinishOutcome FinishMovie(const MovieFinish& finish) {
  BoxWriter out(finish.io);
  WriteMoovBox(out, *finish.movie);
  const bool sideFileCopied = WriteEventBox(out, finish.sidePath, finish.validateSideFile);
  // A movie box that could not be written must never be made part of the
  // file: the recording then stays cut off, and repairable.
  if (!FlushAndCheck(finish.io)) return {FinishResult::kNotWritten, sideFileCopied};
  // The media data and the boxes reach the disk before the patch that makes
  // them the file's: a disk may keep writes in any order, and a patch kept
  // without them would show a finished file over missing bytes.
  if (!finish.file->SyncData()) return {FinishResult::kNotDurable, sideFileCopied};
  PatchMdatSize(out, finish.mdatPos, finish.mdatSize);
  if (!FlushAndCheck(finish.io)) return {FinishResult::kNotWritten, sideFileCopied};
  // The finished file must be on the disk before the dump that could rebuild
  // it goes away.
  if (!finish.file->Sync()) return {FinishResult::kNotDurable, sideFileCopied};
  return {FinishResult::kFinished, sideFileCopied};
}

}  // namespace capmux
