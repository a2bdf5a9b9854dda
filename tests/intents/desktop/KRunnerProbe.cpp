// Asks queries through KRunner's own RunnerManager, as the desktop's launcher does, and prints
// what each one offered: one JSON object per query, {"query":..., "matches":[{"id","text",
// "icon"}]}. The runners are the D-Bus runners KRunner finds in $XDG_DATA_DIRS/krunner/dbusplugins,
// limited to the one named by the first argument. The second is a query the runner answers,
// asked until it does (the runner is then ready); the others are the queries.

#include <KRunner/QueryMatch>
#include <KRunner/RunnerManager>
#include <QEventLoop>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 3) {
        std::fprintf(stderr, "usage: %s RUNNER READY-QUERY QUERY...\n", argv[0]);
        return 2;
    }
    Plasma::RunnerManager manager(QStringLiteral("orvil-krunner-proberc"));
    manager.setAllowedRunners({arguments[1]});
    const auto ask = [&manager](const QString& query) {
        QEventLoop loop;
        QObject::connect(&manager, &Plasma::RunnerManager::queryFinished, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);  // a bound for a broken runner
        manager.launchQuery(query);
        loop.exec();
        const auto matches = manager.matches();
        manager.matchSessionComplete();
        return matches;
    };
    // The runner is loaded, and its configuration asked, while the first queries run: the ready
    // query is asked until it is offered something.
    bool ready = false;
    for (int attempt = 0; attempt < 200 && !ready; ++attempt) {
        ready = !ask(arguments[2]).isEmpty();
        if (!ready) QThread::msleep(25);
    }
    if (!ready) {
        std::fprintf(stderr, "the runner never offered a match for %s\n", argv[2]);
        return 1;
    }
    for (int i = 3; i < arguments.size(); ++i) {
        QJsonArray matches;
        for (const auto& match : ask(arguments[i]))
            matches.append(QJsonObject{{QStringLiteral("id"), match.id()},
                                       {QStringLiteral("text"), match.text()},
                                       {QStringLiteral("icon"), match.iconName()}});
        const QJsonObject line{{QStringLiteral("query"), arguments[i]},
                               {QStringLiteral("matches"), matches}};
        std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
    }
    // Loaded with the first query.
    if (manager.runners().size() != 1) {
        std::fprintf(stderr, "KRunner loaded %d runners, not the one named %s\n",
                     static_cast<int>(manager.runners().size()), argv[1]);
        return 1;
    }
    return 0;
}
