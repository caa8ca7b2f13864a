// A structural check of an MP4 / QuickTime file's box tree, for tests.
//
// Players forgive a lot: FFmpeg's demuxer skips a child that runs past its
// parent and ignores bytes left over at the end of a container, so a file can
// play and still be malformed for a stricter reader. This walk reads only box
// headers (with seeks, so files beyond 4 GiB cost no memory) and asserts:
//   - every box's size covers its header (8 bytes, 16 with a 64-bit size);
//     size 0 ("to the end of the file") only for the last top-level box;
//   - no box runs past its parent or past the end of the file;
//   - the children of every container fill it exactly, after its fixed part
//     (the counts of stsd, dref and keys, a meta's version and flags in the
//     ISO form, a sample description's fixed fields by its handler and, for
//     sound, by the QuickTime version 0/1/2);
//   - the top-level boxes cover the file exactly to its end.
// Boxes it does not know are leaves. It is an addition to real readers, not
// a replacement.
//
// CMake target: capmux_test_box_tree; include as "box_tree.h".
#ifndef CAPMUX_TESTS_MEDIA_BOX_TREE_H_
#define CAPMUX_TESTS_MEDIA_BOX_TREE_H_

#include <gtest/gtest.h>

#include <string>

namespace capmux::testing {

// Every fault found in the file at path, one a line, each naming the box by
// its path (e.g. "moov/trak[1]/mdia/minf/stbl/stsd") and offset; empty when
// the tree is sound.
std::string BoxTreeProblems(const std::string& path);

// For EXPECT_TRUE(BoxTreeIsSound(path)).
::testing::AssertionResult BoxTreeIsSound(const std::string& path);

}  // namespace capmux::testing

#endif  // CAPMUX_TESTS_MEDIA_BOX_TREE_H_
