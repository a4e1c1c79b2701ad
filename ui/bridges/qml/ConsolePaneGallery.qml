import QtQuick

// The console pane with sample output, for screenshots (TAVO_UI_SCENE=bridges/ConsolePaneGallery.qml).
Rectangle {
    color: "#FF101318"
    anchors.fill: parent
    ConsolePane {
        anchors.fill: parent
        anchors.margins: 24
        Component.onCompleted: {
            pane.appendOutput("\n> status\n")
            pane.appendOutput("engine: running, rules 1,204, flows 12 (tcp 9, udp 3), dns cache 318 entries, memory 41.2 MiB of 64 MiB, uptime 00:12:44")
            pane.appendOutput("\n> flows\n")
            pane.appendOutput("tcp 10.8.0.2:51544 -> 203.0.113.9:443 proxy group-a 1.2 MiB")
        }
    }
}
