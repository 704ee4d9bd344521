// Exports side by side on a busy machine: a whole export, a cancel near a third, a second start
// refused during a run and an exporter let go during its run, each on an exporter of its own,
// while spinning threads keep every core the process may use busy. Every run must end by
// itself with its own result, and nothing of a run may notify once its exporter is gone. One
// round per test run: the export_tests.stress entry repeats it many times under the sanitizers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "ExportTestFiles.h"
#include "TestMovies.h"
#include "export/QuilExporter.h"
#include "model/QuilEngineBridge.h"
#include "model/QuilStoryboard.h"
#include "platform/Dispatch.h"

using namespace QuilExport;
using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ExportTestFiles::Bytes;
using ExportTestFiles::Listing;

namespace {

// Records an exporter's progress and final notices; its registrations go with it (also when
// an assertion ends the test early).
class Watch : public IObserver {
public:
    explicit Watch(std::shared_ptr<QuilExporter> exporter) : exporter_(std::move(exporter)) {
        for (const char* key : kKeys) exporter_->addObserver(this, key, ObserveNew, this);
    }
    ~Watch() override { stop(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    void stop() {
        if (!exporter_) return;
        for (const char* key : kKeys) exporter_->removeObserver(this, key, this);
        exporter_.reset();
    }
    void observeValueForKey(const std::string& key, Observable* object, const ObservedChange&, const void*) override {
        const QVariant v = object->valueForKey(key);
        if (key == "exportProgress") progress.push_back(v.toUInt());
        if (key == "result") resultBeforeDone = resultBeforeDone || !done;
        if (key == "exportDone") done = v.toBool();
    }
    std::vector<uint32_t> progress;
    bool resultBeforeDone = false;
    bool done = false;

private:
    static constexpr const char* kKeys[] = {"exportProgress", "result", "exportDone"};
    std::shared_ptr<QuilExporter> exporter_;
};

// Threads that spin until the object goes: one per core the process may run on.
class BusyCores {
public:
    BusyCores() {
        for (int i = 0; i < UsableCores(); ++i) {
            threads_.emplace_back([this] {
                uint64_t n = 0;
                while (!stop_.load(std::memory_order_relaxed)) n = n * 6364136223846793005ull + 1;
                sink_.fetch_add(n, std::memory_order_relaxed);
            });
        }
    }
    ~BusyCores() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sink_{0};
    std::vector<std::thread> threads_;
};

class ExportStress : public ::testing::Test {
protected:
    void SetUp() override {
        InstallEngineBridgeFactory();
        folder_ = ModelTest::NewFolder("export_stress");
    }
    void TearDown() override {
        SetBridgeFactory({});
        MainQueuePump();
    }
    QuilClipRef Clip(const std::string& name) {
        auto item = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(TestMovies::Path(name)));
        return QuilClip::createClip(item);
    }
    std::string Folder(const std::string& name) const {
        const fs::path path = fs::path(folder_) / name;
        fs::create_directories(path);
        return path.string();
    }
    std::string folder_;
};

TEST_F(ExportStress, ExportCancelAndRefusedStartSideBySideOnBusyCores) {
    const std::string wholeFolder = Folder("whole"), cancelFolder = Folder("cancel"), secondFolder = Folder("second"),
                      goneFolder = Folder("gone");
    auto whole = QuilExporter::create(), cancel = QuilExporter::create(), second = QuilExporter::create(),
         gone = QuilExporter::create();
    for (const auto& e : {whole, cancel, second, gone}) e->setExportResolutionName("640x360");

    auto wholeClip = Clip("export_25.mp4"), cancelClip = Clip("export_25.mp4"), secondClip = Clip("export_25.mp4"),
         otherClip = Clip("export_43.mp4"), goneClip = Clip("export_25.mp4");
    wholeClip->setOutputURL(wholeFolder + "/whole.mp4");
    const std::string keep = cancelFolder + "/keep.mp4", kept = goneFolder + "/kept.mp4";
    { std::ofstream(keep) << "the user's own file"; }
    { std::ofstream(kept) << "the user's other file"; }
    cancelClip->setOutputURL(keep);
    goneClip->setOutputURL(kept);
    secondClip->setOutputURL(secondFolder + "/first.mp4");
    otherClip->setOutputURL(secondFolder + "/second.mp4");

    // The cancelled and the let-go exports wait after frame 25 (a third) until the test has
    // acted on them, however busy the cores.
    std::promise<void> cancelSent, goneLetGo;
    auto cancelHeld = std::make_shared<std::atomic<bool>>(false), goneHeld = std::make_shared<std::atomic<bool>>(false);
    auto holdAt25 = [](std::shared_future<void> acted, std::shared_ptr<std::atomic<bool>> held) {
        return [acted, held](uint64_t written) {
            if (written != 25) return;
            *held = true;
            acted.wait_for(300s);
        };
    };
    cancel->setFrameHookForTesting(holdAt25(cancelSent.get_future().share(), cancelHeld));
    gone->setFrameHookForTesting(holdAt25(goneLetGo.get_future().share(), goneHeld));

    const BusyCores busy;
    Watch wholeWatch(whole), cancelWatch(cancel), secondWatch(second);
    std::optional<Watch> goneWatch(std::in_place, gone);
    ASSERT_TRUE(whole->exportClip(wholeClip));
    ASSERT_TRUE(cancel->exportClip(cancelClip));
    ASSERT_TRUE(gone->exportClip(goneClip));
    ASSERT_TRUE(second->exportClip(secondClip));
    EXPECT_FALSE(second->exportClip(otherClip));
    auto board = QuilStoryboard::create();
    EXPECT_FALSE(second->exportStoryboard(*board, board->composition(), board->videoComposition(), secondFolder + "/third.mp4"));
    EXPECT_EQ(second->outputURL(), secondFolder + "/first.mp4");
    EXPECT_EQ(second->clip(), secondClip);
    EXPECT_FALSE(otherClip->exporting());

    bool cancelAsked = false;
    std::weak_ptr<QuilExporter> goneWeak = gone;
    const bool ended = MainQueuePumpUntil(
        [&] {
            if (!cancelAsked && *cancelHeld && cancel->exportedFrame().value_or(0) >= 25) {
                EXPECT_TRUE(cancel->exporting());
                cancel->cancel();
                cancelAsked = true;
                cancelSent.set_value();
            }
            if (gone && *goneHeld && gone->exportedFrame().value_or(0) >= 25) {
                EXPECT_TRUE(gone->exporting());
                goneWatch.reset();
                gone.reset();
                // Nothing of its run holds it: none of its blocks can notify from here on.
                EXPECT_TRUE(goneWeak.expired());
                goneLetGo.set_value();
            }
            return whole->exportDone() && cancel->exportDone() && second->exportDone() && !gone &&
                   Listing(goneFolder) == std::vector<std::string>{"kept.mp4"} && !goneClip->exporting();
        },
        600s);
    ASSERT_TRUE(ended) << "progress " << whole->exportProgress() << " " << cancel->exportProgress() << " "
                       << second->exportProgress() << (gone ? " " + std::to_string(gone->exportProgress()) : std::string());

    EXPECT_EQ(whole->result(), ExportResult::Succeeded) << whole->errorText();
    EXPECT_EQ(Listing(wholeFolder), std::vector<std::string>{"whole.mp4"});

    EXPECT_TRUE(cancelAsked);
    EXPECT_EQ(cancel->result(), ExportResult::Cancelled);
    EXPECT_TRUE(Bytes(keep) == "the user's own file") << "the old file was replaced";
    EXPECT_EQ(Listing(cancelFolder), std::vector<std::string>{"keep.mp4"});
    EXPECT_FALSE(cancelClip->exporting());

    EXPECT_EQ(second->result(), ExportResult::Succeeded) << second->errorText();
    EXPECT_EQ(Listing(secondFolder), std::vector<std::string>{"first.mp4"});

    // The exporter let go ended its run as a cancel: the old file stays, nothing else is left.
    EXPECT_TRUE(Bytes(kept) == "the user's other file") << "the old file was replaced";

    for (const Watch* w : {&wholeWatch, &cancelWatch, &secondWatch}) {
        EXPECT_TRUE(w->done);
        EXPECT_TRUE(w->resultBeforeDone);
        EXPECT_TRUE(std::is_sorted(w->progress.begin(), w->progress.end()));
        ASSERT_FALSE(w->progress.empty());
        EXPECT_EQ(w->progress.back(), 100u);
    }
}

}  // namespace
