// The type library that widl built from NqPortManager.idl, read back through oleaut32, agrees with
// the library's description that the other builds serve IDispatch from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nqportmanager/NqPortManager.h>

#include "automation/NqPortManagerLib.h"
#include "tests/windows/wine_client.h"

namespace {

class TypeLib : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(LoadTypeLibEx(wineclient::WinePath(NQ_TLB_PATH).c_str(), REGKIND_NONE,
                                lib_.GetAddressOf()),
                  S_OK);
    }
    ComPtr<ITypeLib> lib_;
};

// The name, or with doc the help string, of a member, a type (MEMBERID_NIL) or the library (-1).
template <typename Info>
std::string NameOf(Info* info, MEMBERID id, bool doc = false) {
    BSTR text = nullptr;
    info->GetDocumentation(id, doc ? nullptr : &text, doc ? &text : nullptr, nullptr, nullptr);
    std::string narrow = Utf8FromBstr(text);
    SysFreeString(text);
    return narrow;
}

// What a description's type reference reads as in a compiled library; interfaces are left out,
// the IDL may name them through IDispatch.
VARTYPE Compiled(const TYPEDESC& t, bool out) {
    return out && t.vt == VT_PTR ? t.lptdesc->vt : t.vt;
}

// Type for type and member for member: the library's attributes, kinds, ids, flags, texts,
// DISPIDs, invoke kinds, parameter counts and types, enumeration values, the classes' interfaces.
TEST_F(TypeLib, AgreesMemberForMemberWithTheDescription) {
    const automation::LibraryDesc& library = automation::NqPortManagerLibrary();
    TLIBATTR* libAttr = nullptr;
    ASSERT_EQ(lib_->GetLibAttr(&libAttr), S_OK);
    EXPECT_EQ(GuidToString(libAttr->guid), GuidToString(*library.guid));
    EXPECT_EQ(libAttr->wMajorVerNum, library.majorVersion);
    EXPECT_EQ(libAttr->wMinorVerNum, library.minorVersion);
    EXPECT_EQ(libAttr->lcid, library.lcid);
    lib_->ReleaseTLibAttr(libAttr);
    EXPECT_EQ(NameOf(lib_.Get(), -1), library.name);
    EXPECT_EQ(NameOf(lib_.Get(), -1, true), library.doc);
    for (const automation::TypeDesc& type : library.types) {
        SCOPED_TRACE(type.name);
        ComPtr<ITypeInfo> info;
        MEMBERID id = 0;
        USHORT found = 1;
        BStr name(type.name);
        ASSERT_EQ(lib_->FindName(name.Get(), 0, info.GetAddressOf(), &id, &found), S_OK);
        ASSERT_TRUE(info) << "not in the IDL";
        EXPECT_EQ(NameOf(info.Get(), MEMBERID_NIL, true), type.doc ? type.doc : "");
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ((attr->wTypeFlags & TYPEFLAG_FDUAL) != 0, (type.flags & TYPEFLAG_FDUAL) != 0);
        if (attr->typekind == TKIND_DISPATCH && (attr->wTypeFlags & TYPEFLAG_FDUAL) != 0) {
            HREFTYPE vtable = 0;  // the dual interface's own view
            ComPtr<ITypeInfo> view;
            ASSERT_EQ(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtable), S_OK);
            ASSERT_EQ(info->GetRefTypeInfo(vtable, view.GetAddressOf()), S_OK);
            info->ReleaseTypeAttr(attr);
            info = view;
            ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        }
        EXPECT_EQ(attr->typekind, type.kind);
        if (type.guid != nullptr) {
            EXPECT_EQ(GuidToString(attr->guid), GuidToString(*type.guid));
        }
        EXPECT_EQ(attr->cFuncs, type.members.size());
        EXPECT_EQ(attr->cVars, type.values.size());
        if (type.kind == TKIND_COCLASS) {  // an interface's base is only in its flags there
            EXPECT_EQ(attr->cImplTypes, type.impls.size());
        }
        // Off IDispatch a member id means nothing: such members are matched by name.
        const bool byName = type.baseSlots == 3;
        for (const automation::MemberDesc& m : type.members) {
            SCOPED_TRACE(m.name);
            bool matched = false;
            for (UINT i = 0; i < attr->cFuncs && !matched; ++i) {
                FUNCDESC* f = nullptr;
                ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
                if ((byName ? NameOf(info.Get(), f->memid) == m.name : f->memid == m.dispid) &&
                    f->invkind == m.kind) {
                    matched = true;
                    EXPECT_EQ(NameOf(info.Get(), f->memid), m.name);
                    ASSERT_EQ(static_cast<size_t>(f->cParams), m.params.size());
                    for (size_t p = 0; p < m.params.size(); ++p) {
                        const automation::TypeRef& t = m.params[p].type;
                        if (t.vt != VT_DISPATCH && t.vt != VT_UNKNOWN &&
                            !(t.vt == VT_USERDEFINED && t.userType[0] == 'I')) {
                            EXPECT_EQ(Compiled(f->lprgelemdescParam[p].tdesc, t.out), t.vt)
                                << m.params[p].name;
                        }
                    }
                }
                info->ReleaseFuncDesc(f);
            }
            EXPECT_TRUE(matched) << "no member with DISPID " << m.dispid << " of that kind";
        }
        for (UINT i = 0; i < attr->cVars; ++i) {
            VARDESC* v = nullptr;
            ASSERT_EQ(info->GetVarDesc(i, &v), S_OK);
            const std::string constant = NameOf(info.Get(), v->memid);
            bool matched = false;
            for (const automation::EnumValue& e : type.values) {
                if (constant == e.name) {
                    matched = true;
                    EXPECT_EQ(v->lpvarValue->lVal, e.value) << constant;
                }
            }
            EXPECT_TRUE(matched) << constant << " is not in the description";
            info->ReleaseVarDesc(v);
        }
        for (UINT i = 0; type.kind == TKIND_COCLASS && i < type.impls.size(); ++i) {
            HREFTYPE ref = 0;
            ComPtr<ITypeInfo> implemented;
            INT flags = 0;
            ASSERT_EQ(info->GetRefTypeOfImplType(i, &ref), S_OK);
            ASSERT_EQ(info->GetRefTypeInfo(ref, implemented.GetAddressOf()), S_OK);
            EXPECT_EQ(NameOf(implemented.Get(), MEMBERID_NIL), type.impls[i].interfaceName);
            ASSERT_EQ(info->GetImplTypeFlags(i, &flags), S_OK);
            EXPECT_EQ(flags, type.impls[i].flags) << type.impls[i].interfaceName;
        }
        info->ReleaseTypeAttr(attr);
    }
}

}  // namespace
