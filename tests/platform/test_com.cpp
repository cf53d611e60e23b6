/*
 * Tests a COM-style runtime layer: GUID text parsing, length-prefixed BSTRs, UTF-8/UTF-16
 * conversion, VARIANT copy and clear, SAFEARRAY bounds, locking and copying, and ComPtr reference
 * holding. Str, Take, Get, Put and Var wrap the raw calls so each test frees exactly what it
 * allocates. The Counting object exposes its reference count so expected counts after each call
 * reveal leaks or over-releases. Results and Refs build braced lists whose elements evaluate left
 * to right, so the calls inside run in the order written.
 */
#include "nqportmanager/com.h"

#include <nqportmanager/ComPtr.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Results of a sequence of calls, compared in one go; braced lists evaluate left to right.
using Results = std::vector<HRESULT>;
using Refs = std::vector<ULONG>;

// The characters, which the terminator must follow.
std::u16string Str(BSTR b) {
    // A null BSTR is accepted and yields an empty string.
    EXPECT_TRUE(b == nullptr || b[SysStringLen(b)] == 0);
    return std::u16string(BstrView(b));
}
// Attach takes ownership, so the string is freed when the temporary BStr dies, after Str has
// copied it.
std::u16string Take(BSTR b) {
    return Str(BStr::Attach(b).Get());
}
// The element comes back as a fresh copy, which Take then frees.
std::u16string Get(SAFEARRAY* psa, LONG index) {
    BSTR b = nullptr;
    EXPECT_EQ(SafeArrayGetElement(psa, &index, &b), S_OK);
    return Take(b);
}
// The temporary BStr lives to the end of the full expression, so the array has copied it before it
// is freed. A null s stores a null element.
HRESULT Put(SAFEARRAY* psa, LONG index, const char* s) {
    return SafeArrayPutElement(psa, &index, s ? BStr(s).Get() : nullptr);
}
// The returned VARIANT owns text, so the caller must clear it.
VARIANT Var(VARTYPE vt = VT_EMPTY, BSTR text = nullptr) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    v.vt = vt;
    v.bstrVal = text;
    return v;
}

// Serves as both IUnknown and IDispatch; counts references so leaks and over-releases show.
struct Counting final : IDispatch {
    // Only IUnknown and IDispatch succeed, adding a reference. Any other IID nulls *ppv and adds
    // none.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        const bool known = riid == IID_IUnknown || riid == IID_IDispatch;
        *ppv = known ? this : nullptr;
        return known ? (AddRef(), S_OK) : E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Release only decrements and never deletes; the objects live on the stack.
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    ULONG After(HRESULT hr) {  // the count after a call that must succeed
        EXPECT_EQ(hr, S_OK);
        return refs;
    }
    // Starts at 1, the reference held by the object's creator.
    ULONG refs = 1;
};

TEST(ComGuid, LiteralsStringsParsingAndEquality) {
    EXPECT_EQ(GuidToString(IID_IConnectionPoint), "{B196B286-BAB4-101A-B69C-00AA00341D07}");
    GUID out{};
    EXPECT_TRUE(GuidFromString(GuidToString(IID_IConnectionPoint), &out) &&
                IsEqualIID(out, IID_IConnectionPoint));
    // Flipping one bit of the last byte breaks equality, so every byte is compared.
    out.Data4[7] ^= 1;
    EXPECT_FALSE(IsEqualGUID(out, IID_IConnectionPoint));
    // Mixed case and no braces are accepted.
    ASSERT_TRUE(GuidFromString("df0b3d60-548f-101b-8E65-08002b2bd119", &out));  // no braces
    EXPECT_EQ(out, IID_ISupportErrorInfo);
    const std::string ok = "DF0B3D60-548F-101B-8E65-08002B2BD119";
    // Rejected: an unmatched brace, one character short, one over, a misplaced hyphen, and a
    // non-hex digit. Failure must leave out unchanged.
    for (const std::string& bad : {"{" + ok, ok.substr(0, 35), ok + "0",
                                   ok.substr(0, 23) + "08-002B2BD119", "DF0B3D6G" + ok.substr(8)}) {
        out = IID_IUnknown;
        EXPECT_FALSE(GuidFromString(bad, &out) || !(out == IID_IUnknown)) << bad;
    }
    EXPECT_FALSE(GuidFromString(ok, nullptr));
}

TEST(ComBstr, LayoutLengthsEmbeddedZerosNullsAndReAlloc) {
    BSTR b = SysAllocString(OLESTR("abc"));
    ASSERT_NE(b, nullptr);
    // The four bytes before the characters hold the byte count: 3 characters × 2 bytes = 6.
    uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<const char*>(b) - sizeof(prefix), sizeof(prefix));
    EXPECT_EQ(std::make_tuple(prefix, SysStringByteLen(b), SysStringLen(b)),
              std::make_tuple(6u, 6u, 3u));
    EXPECT_EQ(Take(b), u"abc");
    const OLECHAR src[] = {u'a', u'\0', u'b'};
    b = SysAllocString(OLESTR(""));
    EXPECT_NE(b, nullptr);  // empty is not null
    // A null source with length 4 gives four zero characters, not null.
    EXPECT_EQ((std::vector<std::u16string>{Take(b), Take(SysAllocStringLen(src, 3)),
                                           Take(SysAllocStringLen(nullptr, 4))}),
              (std::vector<std::u16string>{u"", {u"a\0b", 3}, std::u16string(4, u'\0')}));
    // An odd byte count of 3 gives a character length of 1, rounded down. Two zero bytes follow as
    // the terminator.
    b = SysAllocStringByteLen("xyz", 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::make_pair(SysStringByteLen(b), SysStringLen(b)), std::make_pair(3u, 1u));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 5), std::string("xyz\0\0", 5));
    SysFreeString(b);
    // The byte count would not fit the 4-byte prefix.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr) + SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    EXPECT_FALSE(SysReAllocString(nullptr, OLESTR("x")) ||
                 SysReAllocStringLen(nullptr, OLESTR("x"), 1));
    EXPECT_TRUE(BstrView(nullptr).empty() && Utf8FromBstr(nullptr).empty());
    b = nullptr;
    // Trace: "from null" allocates from a null b. "longer string" grows it. b+1 for 5 reads
    // "onger" from inside the old string. A null source for 7 keeps those 5 and adds two zeros,
    // null for 2 truncates to "on", and a null plain source leaves b null.
    const auto re = [&](const OLECHAR* s, int len = -1) {
        EXPECT_TRUE(len < 0 ? SysReAllocString(&b, s) : SysReAllocStringLen(&b, s, len));
        return b != nullptr ? Str(b) : u"null";
    };
    // A source inside the old string; a null one keeps what fits and zero-fills the rest.
    EXPECT_EQ(
        (std::vector<std::u16string>{re(OLESTR("from null")), re(OLESTR("longer string")),
                                     re(b + 1, 5), re(nullptr, 7), re(nullptr, 2), re(nullptr)}),
        (std::vector<std::u16string>{
            u"from null", u"longer string", u"onger", {u"onger\0\0", 7}, u"on", u"null"}));
}

TEST(ComUtf8, ConversionBothWays) {
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € U+1F600
    // The four-byte sequence becomes a surrogate pair.
    BStr b(utf8);
    EXPECT_EQ(Str(b.Get()), u"a\u00E9\u20AC\U0001F600");
    EXPECT_EQ(b.Utf8(), utf8);
    EXPECT_EQ(BStr(std::string_view("a\0b", 3)).Utf8(), std::string("a\0b", 3));
    // An empty view gives an empty but non-null string.
    EXPECT_FALSE(BStr(std::string_view{}).IsNull());
    // Truncated sequences collapse to one U+FFFD. Overlong, surrogate and out-of-range forms give
    // one per byte.
    const std::pair<std::string, std::u16string> invalid[] = {
        {"\xFF\x61\x80z", u"\uFFFDa\uFFFDz"},               // invalid lead, stray continuation
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong '/'
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82", u"\uFFFD"},                            // truncated at the end
        {"\xF0\x9F\x98", u"\uFFFD"},                        // truncated four-byte form
    };
    for (const auto& [in, out] : invalid) {
        EXPECT_EQ(Str(BStr(in).Get()), out) << ::testing::PrintToString(in);
    }
    const std::string fffd = "\xEF\xBF\xBD";
    // Each unpaired surrogate becomes one three-byte U+FFFD. The two trailing highs form no pair,
    // so five replacements surround the 'x'.
    const OLECHAR lone[] = {0xD800, u'x', 0xDC00, 0xDC00, 0xD800, 0xD83D};
    EXPECT_EQ(BStr::Attach(SysAllocStringLen(lone, 6)).Utf8(),
              fffd + "x" + fffd + fffd + fffd + fffd);
}

TEST(ComVariant, CopiesOwnTheirValuesAndRefuseBadTypes) {
    VARIANT src = Var(VT_BSTR, SysAllocString(OLESTR("payload")));
    VARIANT dst = Var(VT_BSTR, SysAllocString(OLESTR("overwritten")));  // VariantCopy frees it
    ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
    // The copy holds its own string, not the source's pointer.
    EXPECT_EQ(std::make_pair(dst.vt, dst.bstrVal != src.bstrVal),
              std::make_pair(VARTYPE{VT_BSTR}, true));
    EXPECT_EQ(std::make_pair(VariantClear(&src), src.vt), std::make_pair(S_OK, VARTYPE{VT_EMPTY}));
    EXPECT_EQ(Str(dst.bstrVal), u"payload");  // alive after the source is gone
    EXPECT_EQ(VariantClear(&dst), S_OK);
    Counting obj;
    // Copying an interface variant adds a reference and clearing releases one: 2 → 3 → 2 → 1.
    for (VARTYPE vt : {VARTYPE{VT_UNKNOWN}, VARTYPE{VT_DISPATCH}}) {
        VARIANT v = Var(vt);
        v.pdispVal = &obj;  // also the IUnknown: one base, one address
        obj.AddRef();       // the reference v owns
        VARIANT copy = Var();
        EXPECT_EQ(Refs({obj.After(VariantCopy(&copy, &v)), obj.After(VariantClear(&copy)),
                        obj.After(VariantClear(&v))}),
                  Refs({3, 2, 1}));
    }
    BSTR owned = SysAllocString(OLESTR("mine"));  // by reference: neither freed nor deep-copied
    VARIANT ref = Var(VT_BYREF | VT_BSTR);
    ref.byref = &owned;
    VARIANT copy = Var();
    EXPECT_EQ(Results({VariantCopy(&copy, &ref), VariantClear(&copy), VariantClear(&ref)}),
              Results(3, S_OK));
    EXPECT_EQ(Str(owned), u"mine");
    SysFreeString(owned);
    // A null argument to either call is E_INVALIDARG.
    EXPECT_EQ(
        Results({VariantClear(nullptr), VariantCopy(nullptr, &copy), VariantCopy(&copy, nullptr)}),
        Results(3, E_INVALIDARG));
    // Each of these types is refused by both Clear and Copy with DISP_E_BADVARTYPE.
    for (VARTYPE vt : {VARTYPE{VT_VARIANT}, VARTYPE{0x0FFF}, VARTYPE{VT_BYREF | VT_EMPTY},
                       VARTYPE{0x1000 | VT_I4}}) {
        VARIANT bad = Var(vt);
        EXPECT_EQ(Results({VariantClear(&bad), VariantCopy(&copy, &bad)}),
                  Results(2, DISP_E_BADVARTYPE))
            << vt;
    }
    // An array is copied deeply, and a locked one is not cleared.
    VARIANT v = Var(VT_ARRAY | VT_BSTR);
    v.parray = MakeBstrArray({"a", "b"});
    ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
    // Writing to the copy leaves the original's element unchanged.
    ASSERT_EQ(Put(copy.parray, 1, "changed"), S_OK);
    EXPECT_EQ(Get(v.parray, 1), u"b");
    ASSERT_EQ(SafeArrayLock(v.parray), S_OK);
    // A failed clear leaves vt intact, so v still owns the array and is cleared once unlocked.
    EXPECT_EQ(std::make_pair(VariantClear(&v), v.vt),
              std::make_pair(DISP_E_ARRAYISLOCKED, VARTYPE{VT_ARRAY | VT_BSTR}));
    EXPECT_EQ(Results({SafeArrayUnlock(v.parray), VariantClear(&v), VariantClear(&copy)}),
              Results(3, S_OK));
}

// A BSTR vector with bounds 5..7.
class ComSafeArray : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(psa, nullptr); }
    void TearDown() override { EXPECT_EQ(SafeArrayDestroy(psa), S_OK); }
    // Three elements with lower bound 5 give indices 5, 6 and 7.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 5, 3);
};

TEST_F(ComSafeArray, ShapeBoundsAndIndexChecks) {
    LONG lb = 0, ub = 0;
    EXPECT_EQ(std::make_tuple(SafeArrayGetDim(psa), SafeArrayGetElemsize(psa),
                              SafeArrayGetLBound(psa, 1, &lb), SafeArrayGetUBound(psa, 1, &ub), lb,
                              ub, (psa->fFeatures & FADF_BSTR) != 0),
              std::make_tuple(1u, static_cast<UINT>(sizeof(BSTR)), S_OK, S_OK, 5, 7, true));
    EXPECT_EQ(Get(psa, 6), u"");  // elements start out null
    BSTR b = nullptr;
    // Indices 4 and 8 lie just outside 5..7.
    LONG index[] = {4, 8, 5};
    // Dimensions are 1-based, so 0 and 2 are out of range for a vector.
    EXPECT_EQ(Results({SafeArrayGetLBound(psa, 0, &lb), SafeArrayGetUBound(psa, 2, &ub),
                       SafeArrayGetElement(psa, &index[0], &b), Put(psa, 4, "x"),
                       SafeArrayGetElement(psa, &index[1], &b), Put(psa, 8, "x")}),
              Results(6, DISP_E_BADINDEX));
    // A failed get leaves the output untouched.
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(Results({SafeArrayGetElement(psa, &index[2], nullptr),
                       SafeArrayGetElement(psa, nullptr, &b)}),
              Results(2, E_INVALIDARG));
    // 32-bit index arithmetic would wrap INT_MIN - INT_MAX to 1, which looks in range.
    constexpr LONG kMax = 2147483647;
    SAFEARRAYBOUND bound{2, kMax};
    SAFEARRAY* edge = SafeArrayCreate(VT_I4, 1, &bound);
    ASSERT_NE(edge, nullptr);
    // first, kMax, is the only valid index, since kMax + 1 is not a LONG. wrapped is INT_MIN.
    LONG value = -123456, first = kMax, wrapped = -kMax - 1;
    // A null value pointer for a put is E_INVALIDARG.
    EXPECT_EQ(Results({SafeArrayPutElement(edge, &first, &value),
                       SafeArrayPutElement(edge, &first, nullptr),
                       SafeArrayGetElement(edge, &wrapped, &value),
                       SafeArrayPutElement(edge, &wrapped, &value)}),
              Results({S_OK, E_INVALIDARG, DISP_E_BADINDEX, DISP_E_BADINDEX}));
    EXPECT_EQ(static_cast<LONG*>(edge->pvData)[0], -123456);
    EXPECT_EQ(SafeArrayDestroy(edge), S_OK);
}

TEST_F(ComSafeArray, GetCopiesPutReplacesLockingBlocksDestroyAndCopyIsIndependent) {
    LONG index = 6;
    BStr value("first");
    ASSERT_EQ(SafeArrayPutElement(psa, &index, value.Get()), S_OK);
    BSTR got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(psa, &index, &got), S_OK);
    BSTR* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
    // data[1] is index 6, since the lower bound is 5. The fetched string is a copy distinct from
    // both the put source and the stored element.
    EXPECT_TRUE(got != value.Get() && got != data[1]);
    EXPECT_EQ(Take(got), u"first");
    // Putting the stored string back onto itself must copy before freeing.
    ASSERT_EQ(SafeArrayPutElement(psa, &index, data[1]), S_OK);
    ASSERT_EQ(SafeArrayUnaccessData(psa), S_OK);
    EXPECT_EQ(Get(psa, 6), u"first");
    ASSERT_EQ(Put(psa, 6, "second"), S_OK);
    // Index 5 was never written and reads empty.
    EXPECT_EQ(Get(psa, 6) + u"|" + Get(psa, 5), u"second|");
    ASSERT_EQ(Put(psa, 6, nullptr), S_OK);
    EXPECT_EQ(Get(psa, 6), u"");
    void* locked = nullptr;
    // AccessData adds a second lock, so one Unaccess still leaves Destroy refused. Puts work while
    // locked. After the last Unlock, a further one is E_UNEXPECTED.
    EXPECT_EQ(Results({SafeArrayLock(psa), SafeArrayAccessData(psa, &locked), SafeArrayDestroy(psa),
                       Put(psa, 5, "original"), SafeArrayUnaccessData(psa), SafeArrayDestroy(psa),
                       SafeArrayUnlock(psa), SafeArrayUnlock(psa)}),
              Results({S_OK, S_OK, DISP_E_ARRAYISLOCKED, S_OK, S_OK, DISP_E_ARRAYISLOCKED, S_OK,
                       E_UNEXPECTED}));
    EXPECT_EQ(locked, psa->pvData);
    SAFEARRAY* copy = nullptr;
    // The copy keeps bounds 5 and 3 and vartype BSTR, but holds its own strings.
    ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(
        std::make_tuple(static_cast<BSTR*>(copy->pvData)[0] != static_cast<BSTR*>(psa->pvData)[0],
                        copy->rgsabound[0].lLbound, copy->rgsabound[0].cElements,
                        SafeArrayGetVartype(copy, &vt), vt),
        std::make_tuple(true, 5, 3u, S_OK, VARTYPE{VT_BSTR}));
    EXPECT_EQ(Get(copy, 5), u"original");
    EXPECT_EQ(Results({Put(copy, 5, "changed"), SafeArrayDestroy(copy)}), Results(2, S_OK));
    EXPECT_EQ(Get(psa, 5), u"original");
}

TEST(ComSafeArrayTypes, InterfaceElementsAreCountedAndVariantsCopied) {
    Counting unk;
    IUnknown* const p = &unk;
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
    ASSERT_NE(psa, nullptr);
    LONG index = 1;
    IUnknown* got = nullptr;
    SAFEARRAY* copy = nullptr;
    const auto release = [&] { return got ? got->Release() : 0; };
    // Trace: put adds one (2), get adds one (3), release then copy adds one (3), destroying the
    // copy releases (2), putting null releases (1), putting p adds (2), destroying releases (1).
    EXPECT_EQ(
        Refs({unk.After(SafeArrayPutElement(psa, &index, p)),
              unk.After(SafeArrayGetElement(psa, &index, &got)),
              (release(), unk.After(SafeArrayCopy(psa, &copy))), unk.After(SafeArrayDestroy(copy)),
              unk.After(SafeArrayPutElement(psa, &index, nullptr)),
              unk.After(SafeArrayPutElement(psa, &index, p)), unk.After(SafeArrayDestroy(psa))}),
        Refs({2, 3, 3, 2, 1, 2, 1}));
    EXPECT_EQ(got, p);
    // With lower bound -1, index 0 is the second element.
    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, -1, 2);
    VARIANT v = Var(VT_BSTR, SysAllocString(OLESTR("inside"))), element = Var();
    index = 0;
    ASSERT_EQ(Results({SafeArrayPutElement(variants, &index, &v),
                       SafeArrayGetElement(variants, &index, &element)}),
              Results(2, S_OK));
    // Get copies the variant deeply, giving a distinct BSTR.
    EXPECT_TRUE(element.bstrVal != v.bstrVal && Str(element.bstrVal) == u"inside");
    EXPECT_EQ(Results({VariantClear(&element), VariantClear(&v), SafeArrayDestroy(variants)}),
              Results(3, S_OK));
}

TEST(ComPtr, HoldsExactlyOneReferenceThroughCopyMoveAttachDetachAndAs) {
    Counting object;
    // Trace: a and the copy b give 3, and the move adds nothing. Reassigning c to a nets zero,
    // then null drops it to 2. As and CopyTo raise it to 4. Detach then Release drops it to 3, and
    // reused adds 1 (4). GetVoidAddressOf releases before the query re-adds (4). Leaving scope
    // releases a, second and reused (1).
    Refs refs;  // after each step
    const auto step = [&] { refs.push_back(object.refs); };
    {
        ComPtr<IUnknown> a(&object);
        ComPtr<IUnknown> b = a;
        ComPtr<IUnknown> c = std::move(b);
        EXPECT_FALSE(b);
        step();
        c = a;  // same object: no net change
        c = nullptr;
        EXPECT_FALSE(c);
        step();
        ComPtr<IDispatch> second = a.As<IDispatch>();
        EXPECT_EQ(second.Get(), &object);
        ComPtr<ISupportErrorInfo> missing;
        EXPECT_EQ(a.As(&missing), E_NOINTERFACE);
        EXPECT_FALSE(missing);
        IUnknown* out = nullptr;
        EXPECT_EQ(a.CopyTo(&out), S_OK);
        step();
        ComPtr<IUnknown> adopted = ComPtr<IUnknown>::Attach(out);  // no count added
        adopted.Detach()->Release();
        EXPECT_EQ(a.CopyTo(nullptr), E_POINTER);
        // An out parameter releases what was held before it is written.
        ComPtr<IUnknown> reused(&object);
        EXPECT_EQ(object.QueryInterface(IID_IUnknown, reused.GetVoidAddressOf()), S_OK);
        step();
    }
    step();
    EXPECT_EQ(refs, Refs({3, 2, 4, 4, 1}));
}

}  // namespace
