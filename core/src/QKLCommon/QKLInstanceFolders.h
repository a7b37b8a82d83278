// Where things lie in the agent's root.
#pragma once

#include <string>
#include <string_view>

namespace QKL {

class QKLProgramOptions;

class pathSimple {
public:
    explicit pathSimple(std::string path) : m_path(std::move(path)) {}

    /// The path of `name` inside this folder.
    pathSimple leaf(std::string_view name) const;
    std::string toString() const { return m_path; }
    operator std::string() const { return m_path; }

private:
    std::string m_path;
};

/// The agent's root folder: what the host set, else the environment value QKL_ROOT. Safe on any thread.
std::string ConfigAgentRoot();
void setConfigAgentRoot(std::string_view folder);

class QKLInstanceFolders {
public:
    /// The folders of one client or session. A name must be one plain path component; for any other, each
    /// operation answers -1. Only `home` accepts the empty name, for the folder of all clients.
    class client {
    public:
        explicit client(std::string name) : m_name(std::move(name)) {}

        int home(bool create, std::string& folder) const;
        /// A folder inside the home; it ends in "/".
        int uploads(bool create, std::string& folder) const;
        /// The address of the named pipe on which the client's stream peer connects.
        int streamSocket(std::string& address) const;
        /// Removes the home with all in it, following no links; 0 also when there is none.
        int remove() const;

    private:
        std::string m_name;
    };

    static client getClient(std::string_view name);

    static pathSimple install();  ///< the root itself
    static pathSimple etc();
    static pathSimple run();
    static pathSimple plugins();
    static pathSimple binary();
    static pathSimple log();
    static pathSimple uploads();

    /// Adds an entry for each of these folders, under the name of its function.
    static void write(QKLProgramOptions& options);
};

std::string getConfigurationFile();  ///< etc/reveded.conf
pathSimple getAgentCompatEtcPath();  ///< etc/compat, the files that clients older than 4.0 are given

}  // namespace QKL
