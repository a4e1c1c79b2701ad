import QtQuick
import ".."

// Every shared control once, for the headless screenshots of the three layout families.
Rectangle {
    id: gallery
    objectName: "kitGallery"
    color: Theme.pageSurface
    readonly property string family: typeof shell !== "undefined" && shell ? shell.layout : "desktop"

    Loader {
        anchors.fill: parent
        sourceComponent: gallery.family === "tv" ? tvGallery : touchGallery
    }

    Component {
        id: touchGallery
        Flickable {
            contentHeight: column.height + 40
            clip: true
            ConstrainedPageBody {
                width: parent.width
                height: column.height + 32
                maxWidth: 760
                Column {
                    id: column
                    width: parent.width
                    spacing: 16
                    Item {
                        width: parent.width
                        height: topBar.height
                        PageTopBar { id: topBar; title: "Kit gallery"; hasBack: false; width: parent.width - close.width; CircleIconButton { icon: "\u2699"; tooltip: "Settings" } }
                        CloseIconButton { id: close; anchors.right: parent.right; rowHeight: 56 }
                    }
                    Flow {
                        width: parent.width
                        spacing: 12
                        CapsuleButton { objectName: "galleryPrimary"; label: "Connect"; style: "primary"; size: "large" }
                        CapsuleButton { objectName: "galleryCardButton"; label: "Secondary"; style: "secondary"; size: "card" }
                        CapsuleButton { label: "Tint"; style: "tint"; size: "card" }
                        CapsuleButton { label: "Delete"; style: "destructive"; size: "card" }
                        CapsuleButton { label: "Sending"; style: "primary"; size: "card"; loading: true }
                        CapsuleButton { label: "No action"; style: "secondary"; size: "card"; hasAction: false }
                    }
                    Flow {
                        width: parent.width
                        spacing: 12
                        FocusPillButton { objectName: "galleryFocusPill"; label: "Invite friends"; selected: true }
                        FocusPillButton { label: "Copy link" }
                        FocusRoundButton { objectName: "galleryFocusRound"; icon: "\u26A1"; tooltip: "Fast mode"; active: true }
                        FocusRoundButton { icon: "\u2699"; tooltip: "Settings" }
                    }
                    PillTabStrip {
                        objectName: "galleryPillTabs"
                        width: parent.width
                        labels: ["All", "Video", "Games", "Social"]
                        onTabRequested: function(i) { currentIndex = i }
                    }
                    // A narrow strip of many tabs: the current one is scrolled to its middle.
                    PillTabStrip {
                        objectName: "galleryCentredTabs"
                        width: 240
                        animationDuration: 0
                        labels: ["One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine"]
                        currentIndex: 4
                    }
                    Flow {
                        width: parent.width
                        spacing: 12
                        HoverCard {
                            objectName: "galleryHoverCard"
                            width: 180; height: 44; selected: true
                            PlainText { anchors.centerIn: parent; text: "Selected card"; color: parent.parent.highlighted ? "white" : Theme.secondaryText }
                        }
                        HoverCard {
                            width: 180; height: 44; translucent: true
                            PlainText { anchors.centerIn: parent; text: "Hover card"; color: Theme.secondaryText }
                        }
                        SmallIconButton { objectName: "gallerySmallIcon"; icon: "☰"; tooltip: "Sidebar" }
                        SmallIconButton { icon: "⤢"; compact: false; tooltip: "Widen" }
                        QrCodeBox { objectName: "galleryQrCode"; text: "https://tavo.cc/help" }
                    }
                    Flow {
                        width: parent.width
                        spacing: 12
                        HomePopoverPanel {
                            objectName: "galleryPopover"
                            width: 240; height: 150
                            title: "Quick connect"
                            body: Component { Column { spacing: 6; x: 20; PlainText { text: "United States" } PlainText { text: "Japan" } } }
                        }
                        HomePopoverPanel {
                            width: 240; height: 150
                            body: Component { PlainText { x: 20; text: "Without a title the body starts 16 below the top"; width: 200 } }
                        }
                    }
                    Flow {
                        width: parent.width
                        spacing: 12
                        PillAction { label: "Add"; icon: "+" }
                        PressableTextButton { label: "Text button" }
                        IconTile { icon: "\u2605"; tone: "neutral" }
                        IconTile { icon: "\u2605"; tone: "green" }
                        IconTile { icon: "\u2605"; tone: "red" }
                        IconTile { icon: "\u2605"; tone: "red"; enabledLook: false }
                        LetterTile { name: "  \u00e9clair"; size: 32 }
                        LetterTile { name: "Tavo"; size: 44 }
                        LetterTile { name: "   "; size: 44 }
                        CountryFlag { objectName: "galleryFlag"; code: "JP"; width: 48; height: 36; radius: 7 }
                        CountryFlag { code: "de"; width: 48; height: 36; radius: 7 }
                        CountryFlag { objectName: "galleryFlagFallback"; code: "intelligent"; width: 48; height: 36; radius: 7 }
                        LatencyDots { objectName: "galleryLatency"; status: "success"; latency: 35 }
                        LatencyDots { status: "success"; latency: 420 }
                        Item { width: 36; height: 36; FastModeSparkle { objectName: "gallerySparkle"; anchors.centerIn: parent } }
                        SafeModeIcon { objectName: "gallerySafeOn"; connected: true; selected: true }
                        SafeModeIcon { objectName: "gallerySafeSelected"; selected: true }
                        FastModeIcon { objectName: "galleryFastOn"; connected: true; selected: true }
                        FastModeIcon { objectName: "galleryFastOff"; selected: true }
                        // Without their files: the still picture in place of the frames, the
                        // player's error box, the loading indicator's stand-in ring.
                        FastModeIcon { objectName: "galleryFastNoFile"; connected: true; selected: true; asset: "no-such-advance.json" }
                        GlobalLottie { objectName: "galleryLottieNoFile"; width: 52; height: 52; name: "no-such.json" }
                        LoadingAnimation { objectName: "galleryLoading" }
                        LoadingAnimation { objectName: "galleryLoadingNoFile"; asset: "no-such-loading.json" }
                    }
                    Flow {
                        width: parent.width
                        spacing: 16
                        KeyValueStrip { pairs: [["RTT", "35 ms"], ["Loss", "0 %"], ["Jitter", "2 ms"]] }
                        ShortcutKeyCap { text: "Ctrl K" }
                        Rectangle {
                            width: 90; height: 30; radius: 15; color: Theme.accent
                            ShortcutKeyCap { text: "Ctrl+\u21B5"; onAccent: true; anchors.centerIn: parent }
                        }
                        ProgressRing { objectName: "galleryRing"; progress: 0.6 }
                        ProgressRing { progress: 1 }
                        CancelButton { }
                    }
                    DarkTextInput { objectName: "galleryInput"; width: parent.width; hint: "you@example.com" }
                    EdgeFadeMask {
                        width: parent.width; height: 40
                        vertical: false; startFade: 40; endFade: 80
                        Row { spacing: 8; Repeater { model: 14; PillAction { label: "Region " + (index + 1) } } }
                    }
                    Column {
                        width: parent.width + 32
                        x: -16
                        GroupedRow { isFirst: true; ListRow { title: "Grouped row, first"; filled: false } }
                        GroupedRow { isLast: true; ListRow { title: "Grouped row, last"; trailing: "chevron" } }
                    }
                    GroupedSection {
                        objectName: "galleryGroup"
                        width: parent.width
                        header: "GROUPED LIST"
                        footer: "A footer caption explains what the rows above change."
                        ListRow { objectName: "galleryPlainRow"; title: "Plain row"; trailing: "chevron" }
                        ListRow {
                            objectName: "gallerySubtitleRow"
                            title: "With leading tile"
                            subtitle: "and a subtitle"
                            leading: Component { IconTile { icon: "\u2605"; tone: "green" } }
                            trailing: "switch"; switchOn: true
                        }
                        ListRow { title: "Value row"; value: "Automatic" }
                        ListRow { title: "Chosen"; checkColor: Theme.accent; checked: true; reserveCheckSpace: true }
                        ListRow { title: "Disabled row"; enabled: false; trailing: "switch" }
                        ListRow { title: "Sign out"; destructive: true }
                    }
                    InfoCard {
                        width: parent.width
                        title: "Info card"
                        headerTrailing: "Updated now"
                        KitText { width: parent.width; text: "Cards hold a header line and any content."; textStyle: KitStyles.rowDetail; color: Theme.secondaryText }
                        // A text from outside with markup in it: shown with its tags.
                        KitText { objectName: "galleryMarkupText"; width: parent.width; text: "<b>Bold</b> &amp; <a href=\"https://x.invalid\">link</a>"; textStyle: KitStyles.rowDetail }
                    }
                    NoticeRow { width: parent.width; noticeTitle: "Maintenance tonight"; body: "Some nodes restart between 02:00 and 03:00." }
                    LinkRow { width: parent.width; title: "Privacy policy"; hairline: true }
                }
            }
        }
    }

    Component {
        id: tvGallery
        TvPageBackdrop {
            TvDesignScale {
                anchors.fill: parent
                tv: true
                Column {
                    x: 40; y: 16
                    width: 880
                    spacing: 12
                    Row {
                        spacing: 12
                        TvNavTab { label: ""; emphasisedLabel: "Safe"; icon: "\u25CE"; selected: true }
                        TvNavTab { label: "Fast"; dot: true }
                        TvNavTab { label: ""; emphasisedLabel: "Settings"; icon: "\u2699" }
                    }
                    Row {
                        spacing: 16
                        TvCard {
                            objectName: "galleryTvCardFocused"
                            width: 180; height: 96
                            checked: true
                            autofocus: true
                            PlainText { text: "Focused card"; color: "white"; font.pixelSize: 18 }
                        }
                        // Select or hold: a short OK selects, a held one (500 ms or a key repeat) holds.
                        TvCard {
                            id: holdCard
                            objectName: "galleryTvCardHold"
                            width: 180; height: 96
                            holdable: true
                            property int selects: 0
                            property int holds: 0
                            onActivated: selects++
                            onHeld: holds++
                            PlainText {
                                objectName: "galleryTvCardHoldText"
                                text: "select " + holdCard.selects + " hold " + holdCard.holds
                                color: "white"; font.pixelSize: 18
                            }
                        }
                        Column {
                            spacing: 6
                            TavoButton { label: "Connect"; kind: "primary"; buttonHeight: 36; labelSize: 14 }
                            TavoButton { label: "Details"; buttonHeight: 36; labelSize: 14 }
                        }
                        Column {
                            spacing: 6
                            TavoButton { label: "Remove"; kind: "danger"; buttonHeight: 36; labelSize: 14 }
                            TavoButton { label: "Muted"; kind: "primaryMuted"; buttonHeight: 36; labelSize: 14 }
                        }
                    }
                    Row {
                        spacing: 10
                        TvChip { label: "All" }
                        TvChip { label: "Favourites" }
                        TvChip { label: "Clear"; danger: true }
                        TvTextField { objectName: "galleryTvField"; inputName: "galleryTvFieldInput"; autofocus: false; width: 200; text: "abc" }
                        TvTextField {
                            id: codeField
                            objectName: "galleryTvCode"
                            inputName: "galleryTvCodeInput"
                            autofocus: false
                            width: 120
                            text: "4821"
                            CursorAtEnd { field: codeField.inputItem }
                        }
                    }
                    Column {
                        width: 520
                        spacing: 6
                        TvRow { width: parent.width; title: "Radio choice"; trailing: "radio"; selected: true }
                        TvRow { width: parent.width; title: "Switch"; subtitle: "with a subtitle"; trailing: "switch"; switchOn: true }
                        TvRow { width: parent.width; title: "Value"; trailing: "value"; valueText: "Automatic" }
                        TvRow { width: parent.width; title: "Disabled"; rowEnabled: false; trailing: "text"; valueText: "off" }
                    }
                    Row {
                        spacing: 12
                        Column { width: 200; spacing: 6; TvTab { width: 200; label: "Selected tab"; selected: true } TvTab { width: 200; label: "Tab" } }
                        CountryFlag { code: "jp"; width: 48; height: 36; radius: 7 }
                        CountryFlag { code: "fastest"; width: 48; height: 36; radius: 7 }
                        TvHintText { text: "Hold OK for details"; anchors.verticalCenter: parent.verticalCenter }
                        LoadingAnimation { objectName: "galleryLoading"; width: 32; height: 32 }
                    }
                }
            }
        }
    }
}
