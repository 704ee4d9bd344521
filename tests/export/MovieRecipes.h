#pragma once
// Movies made in a test by shell commands (ffmpeg and friends), probed with ffprobe, and the
// fixture of tests that import, analyse and export them.

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "export/QuilExporter.h"
#include "model/QuilEngineBridge.h"
#include "platform/Dispatch.h"
#include "../support/PesTimes.h"

#define FFMPEG "ffmpeg -nostdin -loglevel error -y "

namespace MovieRecipes {

// A movie to make: its file name and the shell commands that make it ({out} is its path, {dir}
// a folder for its parts).
struct Recipe {
    const char* name;
    std::vector<std::string> commands;
};

// The command with {out} replaced by the movie's path and {dir} by a folder for its parts.
inline std::string FilledCommand(std::string command, const std::string& out, const std::string& dir) {
    for (const auto& [key, value] : {std::pair{std::string("{out}"), out}, std::pair{std::string("{dir}"), dir}}) {
        for (size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, key.size(), "'" + value + "'");
    }
    return command;
}

// The numbers of ffprobe's comma-separated lines, in order ("N/A" left out).
inline std::vector<double> ProbedNumbers(const std::string& text) {
    std::vector<double> out;
    std::istringstream in(text);
    for (std::string field; std::getline(in, field, '\n');) {
        std::istringstream fields(field);
        for (std::string value; std::getline(fields, value, ',');) {
            if (!value.empty() && value != "N/A") out.push_back(std::stod(value));
        }
    }
    return out;
}

inline std::string ProbeText(const std::string& what, const std::string& path) {
    return ModelTest::Capture("ffprobe -v error " + what + " -of csv=p=0 '" + path + "' 2>/dev/null");
}

// The pictures the decoder delivers of the movie's first video stream, as ffprobe counts them;
// -1 when it cannot.
inline int CountedFrames(const std::string& path) {
    const std::vector<double> counted = ProbedNumbers(ProbeText("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames", path));
    return counted.empty() ? -1 : int(counted[0]);
}

// An exporter and a fresh folder, as the program's own launch path sets them up.
template <class Movie>
class ExportOfMovies : public ::testing::TestWithParam<Movie> {
protected:
    explicit ExportOfMovies(const char* folder) : folderName_(folder) {}
    void SetUp() override {
        QuilModel::InstallEngineBridgeFactory();
        exporter_ = QuilExport::QuilExporter::create();
        folder_ = ModelTest::NewFolder(folderName_);
    }
    void TearDown() override {
        QuilModel::SetBridgeFactory({});
        QuilPlatform::MainQueuePump();
    }
    // Makes the recipe's movie in the folder; its path.
    std::string make(const Recipe& recipe) {
        const std::string movie = folder_ + "/" + recipe.name;
        for (const std::string& command : recipe.commands) {
            EXPECT_EQ(std::system(FilledCommand(command, movie, folder_).c_str()), 0) << command;
        }
        return movie;
    }
    const char* folderName_;
    std::shared_ptr<QuilExport::QuilExporter> exporter_;
    std::string folder_;
};

}  // namespace MovieRecipes
