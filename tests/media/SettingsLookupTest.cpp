/*
 * Exercises the BulletSettings look-ups, which find a settings element by a keyed value and fetch
 * streams from a collection or a media object. The settings tests fill a node list through
 * Element, and since the search takes the first match, the order of those calls decides the
 * expected result. The stream tests stack fakes, a video stream inside a collection inside a media
 * object, and alter the collection to provoke missing, mistyped and failing answers. Failures
 * reach the caller in two ways, as a returned code or as a thrown IException, and the tests pin
 * down which one applies.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MediaStreamFakes.h"
#include "TessaryTest.h"
#include "values/NodeList.h"

using namespace MediaFakes;

namespace {

const GUID kKey = MakeGuid("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");

class SettingsLookupTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        // The tests search captured stderr for diagnostic text, so warnings and errors must be
        // switched on.
        SetDiagnosticLevel(DebugLevel_Warning | DebugLevel_Error);
        ASSERT_EQ(CreateNodeList(list_.Put()), S_OK);
    }
    void TearDown() override {
        // Without this the member would drop its reference only when the fixture is destroyed,
        // after the base TearDown has run.
        list_.Reset();
        TessaryTest::TearDown();
    }

    // A settings element whose set holds the int32 value under kKey (none: without the key).
    ComPtr<IMediaSettings> Element(const int32_t* value) {
        // EXPECT is used throughout because a fatal ASSERT needs a function that returns void.
        // Each call also appends the new element to the list, so a call has an effect even when
        // its result is ignored.
        ComPtr<IValueSet> set;
        EXPECT_EQ(CreateValueSet(set.Put()), S_OK);
        if (value) {
            EXPECT_EQ(SetValueSINT32(set.Get(), &kKey, *value), S_OK);
        }
        auto element = Make<SettingsElement>(set.Get());
        EXPECT_EQ(list_->Add(element->GetIdentity()), S_OK);
        return ComPtr<IMediaSettings>(element.Get());
    }
    static ComPtr<IValue> Int(int32_t v) {
        ComPtr<IValue> value;
        EXPECT_EQ(CreateValue(value.Put()), S_OK);
        EXPECT_EQ(SetValueSINT32(value.Get(), v), S_OK);
        return value;
    }
    HRESULT Find(IValue* keyValue, IUnknown** found, const GUID& key = kKey) {
        // The cast selects the collection overload; another one takes an enumerator and is called
        // directly further down.
        return BulletSettings::FindSettingsValue(static_cast<ICollection*>(list_.Get()), key, keyValue, IID_IUnknown,
                                                 reinterpret_cast<void**>(found));
    }

    ComPtr<INodeList> list_;
};

TEST_F(SettingsLookupTest, FindSettingsValue) {
    ComPtr<IUnknown> found;
    ComPtr<IValue> seven = Int(7);
    EXPECT_EQ(Find(seven.Get(), found.Put()), E_NOT_FOUND);  // empty
    // A null value is accepted together with the null key, so an empty list gives E_NOT_FOUND here
    // and not E_POINTER.
    EXPECT_EQ(Find(nullptr, found.Put(), GUID_Null), E_NOT_FOUND);

    const int32_t three = 3, sevenValue = 7;
    // The list becomes: no key, 3, 7, 7. A search for 7 has to pass the element without the key
    // and the one with another value, and stop at the third.
    ComPtr<IMediaSettings> withoutKey = Element(nullptr);
    ComPtr<IMediaSettings> other = Element(&three);
    ComPtr<IMediaSettings> first = Element(&sevenValue);
    ComPtr<IMediaSettings> second = Element(&sevenValue);

    ASSERT_EQ(Find(seven.Get(), found.Put()), S_OK);
    ComPtr<IUnknown> firstIdentity;
    // COM only promises equal pointers for IUnknown, so both sides are compared through that
    // interface.
    ASSERT_EQ(first->QueryInterface(IID_IUnknown, firstIdentity.PutVoid()), S_OK);
    EXPECT_EQ(found.Get(), firstIdentity.Get());  // the first of two matches

    EXPECT_EQ(Find(Int(4).Get(), found.Put()), E_NOT_FOUND);
    ASSERT_EQ(Find(nullptr, found.Put(), GUID_Null), S_OK);  // null key: the first element
    ComPtr<IUnknown> head;
    ASSERT_EQ(withoutKey->QueryInterface(IID_IUnknown, head.PutVoid()), S_OK);
    EXPECT_EQ(found.Get(), head.Get());

    HRESULT hr = S_OK;
    // With a real key a value is required: the null value is refused with E_POINTER and logged.
    std::string text = TessaryTesting::CaptureStderrOf([&] { hr = Find(nullptr, found.Put()); });
    EXPECT_EQ(hr, E_POINTER);
    EXPECT_NE(text.find("keyvalue: InvalidPointer"), std::string::npos) << text;
    text = TessaryTesting::CaptureStderrOf([&] {
        hr = BulletSettings::FindSettingsValue(static_cast<IEnumerator*>(nullptr), kKey, seven.Get(), IID_IUnknown,
                                               reinterpret_cast<void**>(found.Put()));
    });
    EXPECT_EQ(hr, E_POINTER);
    EXPECT_NE(text.find("(enumerator == NULL || ppv == NULL): InvalidPointer"), std::string::npos) << text;
}

TEST_F(SettingsLookupTest, FailingContainsEndsTheSearch) {
    ComPtr<IValueSet> inner;
    ASSERT_EQ(CreateValueSet(inner.Put()), S_OK);
    // This element stands ahead of the matching one, so the search meets the failing set first and
    // has to return its code instead of skipping it.
    auto failing = Make<FailingContainsSet>(inner.Get(), E_ACCESSDENIED);
    auto broken = Make<SettingsElement>(failing.Get());
    ASSERT_EQ(list_->Add(broken->GetIdentity()), S_OK);
    const int32_t seven = 7;
    Element(&seven);  // would match, but the search has ended
    ComPtr<IUnknown> found;
    HRESULT hr = S_OK;
    const std::string text = TessaryTesting::CaptureStderrOf([&] { hr = Find(Int(7).Get(), found.Put()); });
    EXPECT_EQ(hr, E_ACCESSDENIED);
    EXPECT_FALSE(found);
    EXPECT_NE(text.find("ValueSet->ContainsGUID(key) failed"), std::string::npos) << text;
}

// Builds the fakes from the inside out, because the media object takes the collection in its
// constructor. The tests keep the concrete types so that they can change the collection after it
// has been wrapped.
class StreamLookupTest : public TessaryTesting::TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        SetDiagnosticLevel(DebugLevel_Warning | DebugLevel_Error);
        streams_ = Make<FakeStreamCollection>();
        video_ = Make<FakeVideoStream>();
        streams_->streams[StreamType_Video] = ComPtr<IUnknown>(static_cast<IMediaVideoStream*>(video_.Get()));
        media_ = Make<FakeMedia>(streams_.Get());
    }
    void TearDown() override {
        media_.Reset();
        video_.Reset();
        streams_.Reset();
        TessaryTest::TearDown();
    }

    ComPtr<FakeStreamCollection> streams_;
    ComPtr<FakeVideoStream> video_;
    ComPtr<FakeMedia> media_;
};

TEST_F(StreamLookupTest, StreamsOfCollectionsAndMedia) {
    // The static types choose the overloads: the first pointer goes to the collection versions,
    // the second to those that start from a media object.
    IMediaStreamCollection* streams = streams_.Get();
    IObjectProvider* media = media_.Get();
    EXPECT_EQ(BulletSettings::ContainsMediaStream(streams, StreamType_Video), S_OK);
    // S_FALSE is a success code, so callers have to compare with S_OK; SUCCEEDED would be true for
    // a missing stream as well.
    EXPECT_EQ(BulletSettings::ContainsMediaStream(streams, StreamType_Audio), S_FALSE);
    EXPECT_EQ(BulletSettings::ContainsMediaStream(media, StreamType_Audio), S_FALSE);

    ComPtr<IMediaStream> stream;
    EXPECT_EQ(BulletSettings::GetMediaStream(streams, StreamType_Audio, stream.Put()), E_NOT_FOUND);  // no throw
    EXPECT_EQ(BulletSettings::GetMediaStream(media, StreamType_Audio, stream.Put()), E_NOT_FOUND);
    ComPtr<IMediaAudioStream> audio;
    EXPECT_EQ(BulletSettings::GetMediaAudioStream(media, audio.Put()), E_NOT_FOUND);

    ComPtr<IMediaVideoStream> video;
    ASSERT_EQ(BulletSettings::GetMediaVideoStream(media, video.Put()), S_OK);
    EXPECT_EQ(video.Get(), static_cast<IMediaVideoStream*>(video_.Get()));
    ASSERT_EQ(BulletSettings::GetVideoStreamAsMediaStream(streams, stream.Put()), S_OK);
    EXPECT_EQ(stream.Get(), static_cast<IMediaStream*>(video_.Get()));
    // A video stream is no audio stream.
    streams_->streams[StreamType_Audio] = ComPtr<IUnknown>(static_cast<IMediaVideoStream*>(video_.Get()));
    // The typed getter needs the audio interface and fails, while the generic getter below asks
    // only for IMediaStream and succeeds with the same object.
    EXPECT_EQ(BulletSettings::GetMediaAudioStream(streams, audio.Put()), E_NOINTERFACE);
    ASSERT_EQ(BulletSettings::GetAudioStreamAsMediaStream(streams, stream.Put()), S_OK);
    EXPECT_EQ(BulletSettings::ContainsMediaStream(streams, StreamType_Audio), S_OK);

    // The video stream without a decoder answers its own refusal; a null stream 0x80070057.
    ComPtr<IMediaVideoCpuFrameDecoder> decoder;
    EXPECT_EQ(BulletSettings::GetMediaVideoCpuFrameDecoder(media, decoder.Put()), E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_EQ(BulletSettings::GetMediaVideoCpuFrameDecoder(static_cast<IMediaVideoStream*>(nullptr), decoder.Put()),
              E_INVALIDARG);
}

TEST_F(StreamLookupTest, FailuresThrown) {
    struct Case {
        const char* name;
        std::function<void()> call;
        HRESULT expected;
        const char* text;
    };
    ComPtr<IMediaStream> stream;
    // The failure stays set for all the cases. The null output case must therefore be refused
    // before the collection is asked, or it would report E_ACCESSDENIED instead of E_POINTER.
    streams_->failure = E_ACCESSDENIED;
    const std::vector<Case> cases = {
        {"collection fails", [&] { BulletSettings::GetMediaStream(streams_.Get(), StreamType_Video, stream.Put()); },
         E_ACCESSDENIED, "GetMediaStreamByValue streamType:46F93CDC-7752-408A-9214-0F543F7FBE9C"},
        {"null streams",
         [&] { BulletSettings::GetMediaStream(static_cast<IMediaStreamCollection*>(nullptr), StreamType_Video, stream.Put()); },
         E_POINTER, "streams"},
        {"null media",
         [&] { BulletSettings::ContainsMediaStream(static_cast<IObjectProvider*>(nullptr), StreamType_Video); },
         E_POINTER, "media"},
        {"null out", [&] { BulletSettings::GetMediaStream(media_.Get(), StreamType_Video, nullptr); }, E_POINTER, "ppv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from S_OK makes a call that does not throw fail the comparison, since every
        // case expects an error code.
        HRESULT hr = S_OK;
        std::string message;
        try {
            c.call();
        } catch (IException* e) {
            hr = e->GetHResult();
            // Copied into a string before Release, because the text is still needed after the
            // exception has been given up.
            message = e->GetMessage();
            e->Release();
        }
        EXPECT_EQ(hr, c.expected);
        EXPECT_NE(message.find(c.text), std::string::npos) << message;
    }
    // ContainsMediaStream turns any failed look-up into 1.
    EXPECT_EQ(BulletSettings::ContainsMediaStream(streams_.Get(), StreamType_Video), S_FALSE);
}

}  // namespace
