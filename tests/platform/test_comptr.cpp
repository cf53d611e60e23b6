// ComPtr's reference accounting against an object that counts its own references.
#include <gtest/gtest.h>

#include <nqportmanager/ComPtr.h>

#include <vector>

namespace {

struct ISecond : IUnknown {};
constexpr IID IID_ISecond = MakeGuid("3C1E0C7A-0000-4000-8000-000000000001");

struct Counted final : ISecond {
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        const bool known = riid == IID_IUnknown || riid == IID_ISecond;
        *ppv = known ? static_cast<ISecond*>(this) : nullptr;
        return known ? (AddRef(), S_OK) : E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    ULONG refs = 1;  // the test's own
};

}  // namespace

NQ_DECLARE_COM_IID(ISecond, IID_ISecond);

TEST(ComPtr, HoldsExactlyOneReferenceThroughCopyMoveAttachDetachAndAs) {
    Counted object;
    std::vector<ULONG> refs;  // after each step
    const auto step = [&] { refs.push_back(object.refs); };
    {
        ComPtr<IUnknown> a(&object);
        step();
        ComPtr<IUnknown> b = a;
        step();
        ComPtr<IUnknown> c = std::move(b);
        EXPECT_FALSE(b);
        step();
        c = a;  // same object: no net change
        step();
        c = nullptr;
        step();
        ComPtr<ISecond> second = a.As<ISecond>();
        EXPECT_EQ(second.Get(), &object);
        step();
        ComPtr<IDispatch> missing;
        EXPECT_EQ(a.As(&missing), E_NOINTERFACE);
        EXPECT_FALSE(missing);
        IUnknown* out = nullptr;
        EXPECT_EQ(a.CopyTo(&out), S_OK);
        step();
        ComPtr<IUnknown> adopted = ComPtr<IUnknown>::Attach(out);  // no count added
        IUnknown* handedOff = adopted.Detach();
        step();
        handedOff->Release();
        EXPECT_EQ(a.CopyTo(nullptr), E_POINTER);
        // An out parameter releases what was held before it is written.
        ComPtr<IUnknown> reused(&object);
        step();
        EXPECT_EQ(object.QueryInterface(IID_IUnknown, reused.GetVoidAddressOf()), S_OK);
        step();
    }
    step();
    EXPECT_EQ(refs, (std::vector<ULONG>{2, 3, 3, 3, 2, 3, 4, 4, 4, 4, 1}));
}
