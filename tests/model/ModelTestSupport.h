// What the model's tests share: a temporary HOME for the whole process (its Desktop folder is
// where clips export to), the main queue bound to the test thread, movie fixtures copied
// under the names a test needs, and the frame number drawn into the counting movies.
#pragma once

#include <string>

#include <QImage>

namespace ModelTest {

// The process's temporary HOME.
std::string Home();
// A new empty folder under the temporary HOME.
std::string NewFolder(const std::string& name);
// Copies the fixture `fixture` (TestMovies) to folder/name; returns the new path.
std::string CopyFixture(const std::string& fixture, const std::string& folder, const std::string& name);
// Writes a file that is no movie.
std::string WriteGarbage(const std::string& folder, const std::string& name);
// The frame number of a counting movie's image, turned by `turns` counter-clockwise quarter
// turns (frames below 17 read as 16).
int FrameOf(const QImage& image, int turns = 0);
// Runs a command and returns its standard output.
std::string Capture(const std::string& command);

// A named pipe that nobody writes to, at folder/name. When it goes, a writer is opened and closed
// on it first: a reader waiting in its open (a fault under test) is let go, so the test ends.
class NamedPipe {
public:
    NamedPipe(const std::string& folder, const std::string& name);
    ~NamedPipe();
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A listening local socket at folder/name (empty when none could be made); it stays while the
// process runs.
std::string LocalSocket(const std::string& folder, const std::string& name);

}  // namespace ModelTest
