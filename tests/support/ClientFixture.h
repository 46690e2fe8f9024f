#pragma once

#include "TestHttpServer.h"

#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class QRBMatch;
class QRBRestClient;

/// What the client suites start each test from: a temporary folder with the settings file
/// "qrb.ini" in it, a test server that answers 404 until the suite says otherwise, and a REST
/// client aimed at that server with a match on the client. A suite inherits it and calls
/// makeFixture() in init(); each call starts everything afresh.
class ClientFixture
{
public:
    enum class Parts {
        Settings, ///< the folder and the settings
        Server,   ///< and the test server
        Client,   ///< and the REST client aimed at it, and a match on that client
    };

protected:
    ClientFixture();
    ~ClientFixture();
    Q_DISABLE_COPY_MOVE(ClientFixture)

    void makeFixture(Parts parts = Parts::Client);
    QString settingsPath() const;

    // In the order of creation; each may refer to those before it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<TestHttpServer> m_server;
    std::unique_ptr<QRBRestClient> m_client;
    std::unique_ptr<QRBMatch> m_match;
};
