#pragma once
// The open-file dialog behind CHexSource::LoadFile.
//
// The window supplies a real dialog; the command line and tests supply a fixed path.

#include <string>

namespace tarvel {

class CFileChooser {
public:
    virtual ~CFileChooser() = default;
    // Shows the dialog with the given filter ("Name (*.ext)|*.ext|"). True and the full path when
    // the user confirmed with OK; false when cancelled.
    virtual bool ChooseOpenFile(const char* filter, std::string& path) = 0;
};

// Answers every dialog with one path, as if the user had picked it and pressed OK.
class CFixedPathChooser final : public CFileChooser {
public:
    explicit CFixedPathChooser(std::string path) : m_path(std::move(path)) {}
    bool ChooseOpenFile(const char*, std::string& path) override {
        path = m_path;
        return true;
    }

private:
    std::string m_path;
};

} // namespace tarvel
