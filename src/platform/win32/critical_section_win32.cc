/*
 * Runs a Windows critical section inside CriticalSection's byte storage, which is reinterpreted as
 * the system structure. The constructor initialises it and the destructor deletes it. Enter and
 * Leave map one to one onto the system calls.
 */
#include "platform/critical_section.h"

#include <windows.h>

namespace capmux::platform {
namespace {

CRITICAL_SECTION* Native(unsigned char* storage) { return reinterpret_cast<CRITICAL_SECTION*>(storage); }

}  // namespace

static_assert(sizeof(CRITICAL_SECTION) == 40 && alignof(CRITICAL_SECTION) <= 8,
              "the opaque storage in the header holds a CRITICAL_SECTION");

CriticalSection::CriticalSection() { InitializeCriticalSection(Native(section_)); }
CriticalSection::~CriticalSection() { DeleteCriticalSection(Native(section_)); }
void CriticalSection::Enter() { EnterCriticalSection(Native(section_)); }
void CriticalSection::Leave() { LeaveCriticalSection(Native(section_)); }

}  // namespace capmux::platform
