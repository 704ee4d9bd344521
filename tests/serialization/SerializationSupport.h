// Helpers shared by the stream and binary-serializer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TessaryTest.h"
#include "runtime/ComServer.h"
#include "runtime/GlobalSingleton.h"
#include "serialization/BinValueSerializerBackend.h"
#include "serialization/MemoryStream.h"
#include "values/TypedAccessors.h"
#include "values/ValueSet.h"

namespace TessaryTesting {

using namespace Orvane::Tessary;

// The shared instances that streams and serializers make on first use (the shared
// allocator and the binary back end) are made before the fixture takes its baseline.
class SerializationTest : public TessaryTest {
protected:
    void SetUp() override {
        ASSERT_GE(Library_Initialize(), 0);
        IGlobalSingleton* singleton = GetGlobalSingleton();
        ASSERT_NE(singleton, nullptr);
        for (const GUID* clsid : {&CLSID_CommonMemoryAllocator32, &CLSID_BinValueSerializerBackend}) {
            ComPtr<IUnknown> shared;
            ASSERT_EQ(singleton->GetClassObject(*clsid, IID_IUnknown, shared.PutVoid()), S_OK);
        }
        TessaryTest::SetUp();
    }
};

inline ComPtr<IValueSet> NewSet() {
    ComPtr<IValueSet> set;
    EXPECT_EQ(CreateClassObject(CLSID_ValueSet, &set), S_OK);
    return set;
}

// A created memory stream holding bytes (position 0).
inline ComPtr<IMemoryStream> StreamOf(const std::vector<uint8_t>& bytes) {
    ComPtr<IMemoryStream> stream;
    EXPECT_EQ(CreateClassObject(CLSID_MemoryStream, &stream), S_OK);
    EXPECT_EQ(stream->Create1(nullptr, static_cast<int64_t>(bytes.size()), 0), S_OK);
    if (!bytes.empty()) {
        EXPECT_EQ(stream->CopyFrom(bytes.data(), 0, static_cast<int64_t>(bytes.size()), true), S_OK);
    }
    EXPECT_EQ(stream->SetPosition(0), S_OK);
    return stream;
}

// The whole content of a data stream.
inline std::vector<uint8_t> BytesOf(IDataStream* stream) {
    int64_t size = 0;
    EXPECT_EQ(stream->GetSize(&size), S_OK);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (size > 0) {
        EXPECT_EQ(stream->CopyTo(bytes.data(), 0, size), S_OK);
    }
    return bytes;
}

// Values of the golden tree, used by several tests.
inline constexpr GUID kKeyCount = MakeGuid("10000000-0000-0000-0000-000000000001");
inline constexpr GUID kKeyId = MakeGuid("20000000-0000-0000-0000-000000000002");
inline constexpr GUID kKeyText = MakeGuid("30000000-0000-0000-0000-000000000003");
inline constexpr GUID kKeyChild = MakeGuid("40000000-0000-0000-0000-000000000004");
inline constexpr GUID kKeyRatio = MakeGuid("50000000-0000-0000-0000-000000000005");
inline constexpr GUID kIdValue = MakeGuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

// A value set holding an int32, a GUID and a text, and a nested set with a double and a
// nested empty set.
inline ComPtr<IValueSet> MakeNestedTree() {
    ComPtr<IValueSet> root = NewSet();
    EXPECT_EQ(SetValueSINT32(root.Get(), &kKeyCount, 42), S_OK);
    EXPECT_EQ(SetValueGUID(root.Get(), &kKeyId, &kIdValue), S_OK);
    EXPECT_EQ(SetValueCharString(root.Get(), &kKeyText, "Orvane"), S_OK);
    ComPtr<IValueSet> child = NewSet();
    EXPECT_EQ(SetValueFLOAT64(child.Get(), &kKeyRatio, 1.5), S_OK);
    ComPtr<IValueSet> grandchild = NewSet();
    EXPECT_EQ(child->SetValueGUID(&kKeyChild, grandchild.Get()), S_OK);
    EXPECT_EQ(root->SetValueGUID(&kKeyChild, child.Get()), S_OK);
    return root;
}

inline std::filesystem::path GoldenDir() { return std::filesystem::path(__FILE__).parent_path() / "golden"; }

inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Compares bytes with the golden file name; with QUILLANE_UPDATE_GOLDEN set in the
// environment the file is (re)written instead.
inline void ExpectGolden(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::filesystem::path path = GoldenDir() / name;
    if (std::getenv("QUILLANE_UPDATE_GOLDEN")) {
        WriteFileBytes(path, bytes);
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; run with QUILLANE_UPDATE_GOLDEN=1 once";
    EXPECT_EQ(ReadFileBytes(path), bytes) << "bytes differ from " << path;
}

}  // namespace TessaryTesting
