// The COM entry: DllGetClassObject, the class factory, reference counting and
// the muxer manager.
#include <gtest/gtest.h>

#include <string>

#include "capture/capmux.h"
#include "entry/class_factory.h"
#include "entry/muxer_mgr.h"

namespace capmux {
namespace {

// A class id other than CLSID_CaptureMuxerMgr, so the entry point must refuse it:
// CLASS_E_CLASSNOTAVAILABLE with the factory iid, and E_NOINTERFACE with the manager's iid,
// because the iid is checked first.
constexpr GUID kUnknownClsid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// The entry point as a C host calls it, identifiers by pointer (null ones
// included). Windows declares it with references, the same on this ABI.
HRESULT GetClassObject(const GUID* clsid, const GUID* iid, void** out) {
#if defined(_WIN32)
  using ByPointer = HRESULT(STDAPICALLTYPE*)(const GUID*, const GUID*, void**);
  // On Windows the function is called through a pointer type whose parameters are pointers. The
  // same calls then compile on both platforms, and a null identifier can be passed where the
  // declaration takes references.
  return reinterpret_cast<ByPointer>(reinterpret_cast<void*>(&DllGetClassObject))(clsid, iid, out);
#else
  return DllGetClassObject(clsid, iid, out);
#endif
}

// The caller owns the one reference the factory is returned with and must Release it.
IClassFactory* GetFactory() {
  void* factory = nullptr;
  EXPECT_EQ(GetClassObject(&CLSID_CaptureMuxerMgr, &IID_IClassFactory, &factory), S_OK);
  return static_cast<IClassFactory*>(factory);
}

// The factory is released as soon as CreateInstance returns. The manager keeps its own reference,
// so the caller holds the only one and frees the manager with a single Release.
ILocalFileMuxerMgr* CreateManager() {
  IClassFactory* factory = GetFactory();
  ILocalFileMuxerMgr* manager = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ILocalFileMuxerMgr, reinterpret_cast<void**>(&manager)),
            S_OK);
  factory->Release();
  return manager;
}

TEST(DllGetClassObjectTest, RefusalsLeaveTheOutPointerAlone) {
  struct Case {
    const char* name;
    const GUID* clsid;
    const GUID* iid;
    HRESULT expected;
  };
  // The second case shows the order of checks. An unknown class with the manager's iid yields
  // E_NOINTERFACE, not CLASS_E_CLASSNOTAVAILABLE.
  const Case cases[] = {
      {"unknown class, valid iid", &kUnknownClsid, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {"iid checked before class", &kUnknownClsid, &IID_ILocalFileMuxerMgr, E_NOINTERFACE},
      {"manager iid on the known class", &CLSID_CaptureMuxerMgr, &IID_ILocalFileMuxerMgr, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // The sentinel is only compared and never dereferenced. A refusal that wrote null or anything
    // else into out would fail the test.
    void* sentinel = reinterpret_cast<void*>(0x1234);
    void* out = sentinel;
    EXPECT_EQ(GetClassObject(c.clsid, c.iid, &out), c.expected) << c.name;
    EXPECT_EQ(out, sentinel) << c.name;
  }
}

TEST(DllGetClassObjectTest, BothAcceptedIidsGiveAFactoryWithOneReference) {
  for (const GUID* iid : {&IID_IUnknown, &IID_IClassFactory}) {
    void* out = nullptr;
    ASSERT_EQ(GetClassObject(&CLSID_CaptureMuxerMgr, iid, &out), S_OK);
    auto* factory = static_cast<IClassFactory*>(out);
    // AddRef returning 2 proves the entry point handed the factory over with exactly one
    // reference. The second Release then reaches 0 and frees it.
    EXPECT_EQ(factory->AddRef(), 2u);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(factory->Release(), 0u);
  }
}

TEST(ClassFactoryTest, QueryInterface) {
  IClassFactory* factory = GetFactory();
  void* out = nullptr;
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, factory);
  factory->Release();
  // Unlike DllGetClassObject, a refused QueryInterface on the factory writes null. Setting out to
  // 1 first makes that write visible.
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->QueryInterface(IID_ICaptureMultiplexer, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->Release(), 0u);
}

TEST(ClassFactoryTest, AggregationIsRefusedUnlessAskingForIUnknown) {
  IClassFactory* factory = GetFactory();
  IClassFactory* outer = GetFactory();  // any IUnknown will do as the outer object
  void* out = nullptr;
  EXPECT_EQ(factory->CreateInstance(outer, IID_ILocalFileMuxerMgr, &out), CLASS_E_NOAGGREGATION);

  // With IID_IUnknown the object is made, but not aggregated: it answers for itself.
  ASSERT_EQ(factory->CreateInstance(outer, IID_IUnknown, &out), S_OK);
  auto* unknown = static_cast<IUnknown*>(out);
  ILocalFileMuxerMgr* manager = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_ILocalFileMuxerMgr, reinterpret_cast<void**>(&manager)), S_OK);
  void* back = nullptr;
  ASSERT_EQ(manager->QueryInterface(IID_IUnknown, &back), S_OK);
  EXPECT_EQ(back, unknown) << "the manager's owner is the manager itself";
  static_cast<IUnknown*>(back)->Release();
  manager->Release();
  // Reaching 0 here holds only if the references taken by the two QueryInterface calls were both
  // given back above.
  EXPECT_EQ(unknown->Release(), 0u);
  outer->Release();
  factory->Release();
}

TEST(ClassFactoryTest, UnsupportedIidDestroysTheNewObject) {
  IClassFactory* factory = GetFactory();
  // The same pre-set value shows that CreateInstance nulls out when the new object lacks the iid,
  // as well as destroying the object.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICaptureESStream, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);  // and LeakSanitizer sees no manager left behind
  factory->Release();
}

TEST(ClassFactoryTest, LockServerPairsLeaveTheCountUnchanged) {
  IClassFactory* factory = GetFactory();
  // The count is read first and compared relatively, since the lock count is shared by every test
  // in the process.
  const int32_t before = ServerLockCount();
  EXPECT_EQ(factory->LockServer(1), S_OK);
  EXPECT_EQ(ServerLockCount(), before + 1);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(ServerLockCount(), before);
  factory->Release();
}

TEST(ReferenceCountTest, ReleaseReportsTheRemainingReferences) {
  ILocalFileMuxerMgr* manager = CreateManager();
  EXPECT_EQ(manager->AddRef(), 2u);
  EXPECT_EQ(manager->Release(), 1u);
  EXPECT_EQ(manager->Release(), 0u);
}

TEST(ReferenceCountTest, QueryInterfaceNullOutPointer) {
  ILocalFileMuxerMgr* manager = CreateManager();
  EXPECT_EQ(manager->QueryInterface(IID_ILocalFileMuxerMgr, nullptr), E_POINTER);
  EXPECT_EQ(manager->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(manager->Release(), 0u);
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_ = CreateManager(); }
  void TearDown() override { manager_->Release(); }

  uint32_t OutputTypeOfNewMuxer() {
    ICaptureMultiplexer* muxer = nullptr;
    EXPECT_EQ(manager_->CreateMuxer(&muxer), S_OK);
    // The starting value is neither 0 nor any type used below. A GetOutputType that wrote nothing
    // would therefore fail, rather than pass as type 0.
    uint32_t type = 0xFFFFFFFF;
    EXPECT_EQ(muxer->GetOutputType(&type), S_OK);
    EXPECT_EQ(muxer->Release(), 0u) << "the host holds the only reference";
    return type;
  }

  ILocalFileMuxerMgr* manager_ = nullptr;
};

TEST_F(ManagerTest, ReservedSlotsDoNothing) {
  EXPECT_EQ(manager_->Reserved1(), S_OK);
  EXPECT_EQ(manager_->Reserved2(), S_OK);
}

TEST_F(ManagerTest, TheMuxerHasItsTypeBeforeTheHostSeesIt) {
  // The list includes 0 and an arbitrary value, so SetOutput stores any type as given and the new
  // muxer reports it unchanged.
  for (const uint32_t type : {CaptureFourCC("CMP4"), CaptureFourCC("SMP4"), 0u, 0xDEADBEEFu}) {
    EXPECT_EQ(manager_->SetOutput(type, L"/tmp/capmux-manager-test.mp4"), S_OK);
    EXPECT_EQ(OutputTypeOfNewMuxer(), type);
  }
}

TEST_F(ManagerTest, TheLastSetOutputWins) {
  // Each call replaces both the type and the path held by the manager. Only the second call's type
  // reaches the muxer.
  manager_->SetOutput(CaptureFourCC("CMP4"), L"/tmp/a.mp4");
  manager_->SetOutput(CaptureFourCC("SMP4"), L"/tmp/b.mp4");
  EXPECT_EQ(OutputTypeOfNewMuxer(), CaptureFourCC("SMP4"));
}

TEST_F(ManagerTest, CreateMuxerBeforeSetOutputGivesTypeZero) {
  EXPECT_EQ(OutputTypeOfNewMuxer(), 0u);
}

TEST_F(ManagerTest, MuxerAnswersItsInterfaces) {
  ICaptureMultiplexer* muxer = nullptr;
  ASSERT_EQ(manager_->CreateMuxer(&muxer), S_OK);
  for (const GUID* iid : {&IID_ICaptureMultiplexer, &IID_ICaptureMuxerPlugin,
                          &IID_ICaptureMultiplexerMetaSetting, &IID_IUnknown}) {
    IUnknown* iface = nullptr;
    EXPECT_EQ(muxer->QueryInterface(*iid, reinterpret_cast<void**>(&iface)), S_OK);
    iface->Release();
  }
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(muxer->QueryInterface(IID_ICaptureESStream, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(muxer->Release(), 0u);
}

TEST_F(ManagerTest, OverlongPathIsRefusedAndOpenFailsCleanly) {
  // The path is 5 + 1100 + 4 = 1109 wide characters. SetOutput refuses it with E_FAIL, so the
  // muxer created next has no usable path: Open gives E_ACCESSDENIED, while Close still returns
  // S_OK.
  const std::wstring tooLong = L"/tmp/" + std::wstring(1100, L'x') + L".mp4";
  EXPECT_EQ(manager_->SetOutput(CaptureFourCC("CMP4"), tooLong.c_str()), E_FAIL);
  ICaptureMultiplexer* muxer = nullptr;
  ASSERT_EQ(manager_->CreateMuxer(&muxer), S_OK);
  EXPECT_EQ(muxer->Open(), E_ACCESSDENIED);
  EXPECT_EQ(muxer->Close(), S_OK);
  EXPECT_EQ(muxer->Release(), 0u);
}

TEST_F(ManagerTest, WavBuildsTheFfmpegMuxerAndEveryOtherTypeTheMp4Muxer) {
  // Only the MP4 muxer takes metadata, which tells the two apart.
  for (const uint32_t type : {CaptureFourCC("WAV "), CaptureFourCC("CMP4"), CaptureFourCC("wav "), 0u}) {
    manager_->SetOutput(type, L"/tmp/capmux-manager-test.out");
    ICaptureMultiplexer* muxer = nullptr;
    ASSERT_EQ(manager_->CreateMuxer(&muxer), S_OK);
    void* meta = nullptr;
    const HRESULT hr = muxer->QueryInterface(IID_ICaptureMultiplexerMetaSetting, &meta);
    EXPECT_EQ(hr, type == CaptureFourCC("WAV ") ? E_NOINTERFACE : S_OK) << type;
    // A refused QueryInterface leaves meta null, so there is a reference to release only when S_OK
    // was returned.
    if (meta != nullptr) static_cast<IUnknown*>(meta)->Release();
    EXPECT_EQ(muxer->Release(), 0u);
  }
}

// Refused before any muxer is made, so there is nothing to release.
TEST_F(ManagerTest, NullOutPointer) { EXPECT_EQ(manager_->CreateMuxer(nullptr), E_POINTER); }

}  // namespace
}  // namespace capmux
