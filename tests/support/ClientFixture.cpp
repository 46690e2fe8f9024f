/*
 * Builds the test objects in stages, stopping at the part asked for, so later members stay null.
 */
#include "ClientFixture.h"

#include "matchmaking/QRBMatch.h"
#include "server/QRBRestClient.h"

ClientFixture::ClientFixture() = default;

// The members go in reverse order: each before those it refers to.
ClientFixture::~ClientFixture() = default;

void ClientFixture::makeFixture(Parts parts)
{
    // Dependents go first, so a repeated call never leaves an old client referring to destroyed
    // settings, and the old settings go before their folder does.
    m_match.reset();
    m_client.reset();
    m_server.reset();
    m_settings.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat);
    if (parts == Parts::Settings)
        return;
    m_server = std::make_unique<TestHttpServer>();
    m_server->setHandler([](const RecordedRequest &) { return ScriptedReply::json("{}", 404); });
    if (parts == Parts::Server)
        return;
    m_client = std::make_unique<QRBRestClient>(*m_settings);
    m_client->setTarget(m_server->url());
    m_match = std::make_unique<QRBMatch>(*m_client);
}

// Needs an earlier makeFixture(), as m_dir is null until then.
QString ClientFixture::settingsPath() const
{
    return m_dir->filePath(QStringLiteral("qrb.ini"));
}
