// The files the module keeps beside a recording OUT while it runs: the
// recovery dump OUT.midx and, for 'SMP4', the event side file (OUT's file
// name with its extension replaced by .exf, or OUT.exf when that was taken).
#ifndef CAPMUX_TOOLS_CAPMUX_RECORDING_FILES_H_
#define CAPMUX_TOOLS_CAPMUX_RECORDING_FILES_H_

#include <string>

namespace capmux::tool {

struct Beside {
  std::string dump;
  bool hasDump = false;
  std::string sideFile;
  bool hasSideFile = false;
};

Beside FilesBeside(const std::string& recording);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_RECORDING_FILES_H_
