import QtQuick
import Tavo.Kit 1.0
import ".."
import "../kit"
import "tv"

// The TV sign-in page ("/login" on the TV layout), driven by the remote: at the left the QR code
// a signed-in phone scans; at the right the steps: choose a method, the e-mail and code steps,
// the QR code of a browser sign-in with Apple or Google, and the account-exists view.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "TvSignInPage"
    color: "black"
    readonly property var tv: account.tvSignIn
    readonly property string view: tv.view
    readonly property string phase: tv.qrPhase
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }

    Component.onCompleted: { tv.open(); qrTile.forceActiveFocus() }
    Component.onDestruction: tv.close()
    Connections {
        target: page.tv
        function onFocusRequested(node) {
            const item = ({ "emailField": emailInput, "codeField": codeInput, "appleButton": appleButton,
                            "googleButton": googleButton, "emailButton": emailButton, "continueButton": continueButton,
                            "back": page.view === "accountExists" ? existsBack : oauthBack })[node]
            if (item) item.forceActiveFocus()
        }
    }
    // The first control of the step panel (the QR tile's right neighbour).
    function stepEntry() {
        if (view === "email") return emailInput
        if (view === "code") return codeInput
        if (view === "oauthQr") return oauthTile
        if (view === "accountExists") return existsContinue
        return appleButton
    }
    // Whether a left or right key on a text field of the steps points at the QR tile on screen:
    // the tile lies at the reading start, the left in English and the right when mirrored.
    function towardsQr(field, key) { return (key === Qt.Key_Left) !== field.LayoutMirroring.enabled }
    // Whether the field's caret stands at the text's left (or right) end on screen, with nothing
    // selected: the start of a left-to-right text is its left end, of a right-to-left one its
    // right end.
    function atVisualEnd(field, left) {
        if (field.text.length === 0) return true
        if (field.selectedText.length > 0) return false
        const rtl = field.isRightToLeft(0, field.text.length)
        return field.cursorPosition === (left !== rtl ? 0 : field.text.length)
    }
    Keys.onPressed: function(e) {
        if (e.key !== Qt.Key_Escape && e.key !== Qt.Key_Back) return
        e.accepted = page.tv.back()
    }

    // The hidden state the checks read.
    Item { objectName: "tvQrPhase"; property string text: page.phase; width: 0; height: 0 }
    Item { objectName: "tvSignInView"; property string text: page.view; width: 0; height: 0 }

    // The QR tile: the code of a text by the phase of the TV QR sign-in.
    component QrTile: FocusPressable {
        id: tile
        property string payload: ""
        property string phase: ""
        property string failedText: ""
        readonly property bool dimmed: phase === "scannedWaiting" || phase === "precheckFail"
        width: 200; height: 200
        // The focus ring: a white border around the tile. That is its focus mark, so the TV
        // focus outline leaves it.
        readonly property bool kitNoFocusHighlight: true
        Rectangle {
            objectName: tile.objectName + "Ring"
            visible: tile.focused
            x: -7; y: -7; width: 214; height: 214; radius: 18
            color: "transparent"
            border.width: 3
            border.color: "white"
        }
        Rectangle {
            width: 200; height: 200; radius: 12
            color: box.visible ? "white" : Theme.darkGrey
            QrCodeBox {
                id: box
                objectName: tile.objectName + "Code"
                anchors.centerIn: parent
                width: 184; height: 184
                visible: tile.payload !== "" && (tile.phase === "showing" || tile.dimmed)
                text: tile.payload
            }
            Rectangle {
                objectName: tile.objectName + "Scanned"
                visible: box.visible && tile.dimmed
                anchors.fill: parent
                radius: 12
                color: Qt.rgba(1, 1, 1, 0.92)
                KitText { anchors.centerIn: parent; text: "✓"; color: Theme.accent; font.pixelSize: 72 }
            }
            KitText {
                objectName: tile.objectName + "Failed"
                visible: tile.phase === "createFailed" || (tile.payload === "" && (tile.phase === "showing" || tile.dimmed))
                anchors.centerIn: parent
                width: parent.width - 24
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap; maximumLineCount: 3
                text: tile.failedText
                color: Theme.lightGrey
            }
            SmallSpinner {
                visible: tile.phase === "loading" || tile.phase === "success"
                anchors.centerIn: parent
                width: 28; height: 28
                colour: Theme.accent
            }
        }
    }
    // A pill of the step panel: white when focused, dark grey otherwise; a spinner while loading.
    component Pill: FocusPressable {
        id: pill
        property string label: ""
        // The icon image and whether it takes the content's colour.
        property string icon: ""
        property bool tinted: true
        property bool loading: false
        width: 360; height: 48
        Rectangle {
            width: pill.width; height: pill.height; radius: height / 2
            color: pill.focused ? "white" : Theme.darkGrey
            Row {
                visible: !pill.loading
                anchors.centerIn: parent
                spacing: 10
                TintedImage {
                    objectName: pill.objectName + "Icon"
                    visible: pill.icon !== ""
                    anchors.verticalCenter: parent.verticalCenter
                    width: 22; height: 22
                    source: pill.icon
                    color: !pill.tinted ? "transparent" : pill.focused ? "black" : "white"
                }
                KitText { text: pill.label; color: pill.focused ? "black" : "white"; font.pixelSize: 17 }
            }
            SmallSpinner { visible: pill.loading; anchors.centerIn: parent; colour: pill.focused ? "black" : "white" }
        }
    }
    component ErrorLine: KitText {
        width: 360
        height: 44
        maximumLineCount: 2
        elide: Text.ElideRight
        wrapMode: Text.Wrap
        color: "#FFFF6B3D"
    }

    // Top row: the brand and "skip".
    Row {
        objectName: "tvBrandRow"
        anchors.left: parent.left; anchors.leftMargin: 64; y: 40
        spacing: 10
        // The brand is one mark: the row stands at the reading side, the logo always before "VPN".
        layoutDirection: LayoutMirroring.enabled ? Qt.RightToLeft : Qt.LeftToRight
        Image {
            objectName: "tvBrandLogo"
            width: 93; height: 32
            source: "qrc:/assets/images/logo.png"
            sourceSize: Qt.size(279, 96)
            fillMode: Image.PreserveAspectFit
        }
        KitText { objectName: "tvBrandName"; text: "VPN"; color: "white"; font.pixelSize: 24; font.weight: Font.DemiBold; anchors.verticalCenter: parent.verticalCenter }
    }
    TavoButton {
        id: skipButton
        objectName: "tvSkip"
        anchors.right: parent.right; anchors.rightMargin: 64
        y: 36
        label: page.t("skip")
        onActivated: account.skipLogin()
        KeyNavigation.down: qrTile
    }

    // Centred, but never up under the brand row.
    Row {
        id: middleRow
        anchors.horizontalCenter: parent.horizontalCenter
        y: Math.max(88, (parent.height - height) / 2 - 10)
        spacing: 64
        // The QR sign-in.
        Column {
            width: 360
            spacing: 16
            KitText {
                objectName: "tvQrTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: page.t("tv_qr_sign_in")
                color: "white"; font.pixelSize: 26; font.weight: Font.DemiBold
            }
            QrTile {
                id: qrTile
                objectName: "tvQrTile"
                anchors.horizontalCenter: parent.horizontalCenter
                payload: page.tv.qrPayload
                phase: page.phase
                failedText: page.t("tv_qr_load_failed")
                onActivated: page.tv.activateQr()
                KeyNavigation.right: page.stepEntry()
                KeyNavigation.up: skipButton
            }
            KitText {
                objectName: "tvQrHint"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap; maximumLineCount: 3
                text: page.phase === "scannedWaiting" ? page.t("tv_qr_scanned_hint")
                    : page.t("tv_qr_scan_path_hint", {"settings": page.t("settings"), "account": page.t("home_preferences"), "entry": page.t("tv_scan_entry")})
                color: page.phase === "scannedWaiting" ? Theme.accent : Theme.lightGrey
            }
            Item {
                width: parent.width; height: 20
                TvQrCountdown {
                    objectName: "tvQrRefresh"
                    visible: (page.phase === "showing" || page.phase === "scannedWaiting") && counting
                    anchors.centerIn: parent
                    text: page.tv.refreshText
                }
            }
            ErrorLine { objectName: "tvQrMessage"; text: page.tv.qrMessage; horizontalAlignment: Text.AlignHCenter }
        }
        // The "or" divider, ending above the remote-hint bar.
        Column {
            id: orDivider
            objectName: "tvOrDividerColumn"
            width: 40
            height: Math.max(120, Math.min(420, keyHints.y - 24 - middleRow.y))
            Rectangle { width: 1; height: (orDivider.height - 60) / 2; color: Theme.midGrey; anchors.horizontalCenter: parent.horizontalCenter }
            KitText { objectName: "tvOrDivider"; height: 60; verticalAlignment: Text.AlignVCenter; anchors.horizontalCenter: parent.horizontalCenter; text: page.t("or_divider"); color: Theme.lightGrey }
            Rectangle { width: 1; height: (orDivider.height - 60) / 2; color: Theme.midGrey; anchors.horizontalCenter: parent.horizontalCenter }
        }
        // The steps.
        Item {
            width: 420; height: 420
            // choose
            Column {
                visible: page.view === "choose"
                spacing: 16
                KitText { objectName: "tvStepTitle"; text: page.t("sign_in_sign_up"); color: "white"; font.pixelSize: 26; font.weight: Font.DemiBold }
                Pill {
                    id: appleButton
                    objectName: "tvSignInApple"
                    icon: "qrc:/assets/images/login/apple.png"; label: page.t("continue_with_apple")
                    loading: page.tv.pendingMethod === "apple"
                    onActivated: page.tv.chooseApple()
                    KeyNavigation.down: googleButton; KeyNavigation.left: qrTile
                }
                Pill {
                    id: googleButton
                    objectName: "tvSignInGoogle"
                    icon: "qrc:/assets/images/login/google.png"; tinted: false; label: page.t("continue_with_google")
                    loading: page.tv.pendingMethod === "googleplay"
                    onActivated: page.tv.chooseGoogle()
                    KeyNavigation.up: appleButton; KeyNavigation.down: emailButton; KeyNavigation.left: qrTile
                }
                Pill {
                    id: emailButton
                    objectName: "tvSignInEmail"
                    icon: "qrc:/assets/images/login/email.png"; label: page.t("continue_with_email")
                    onActivated: page.tv.chooseEmail()
                    KeyNavigation.up: googleButton; KeyNavigation.left: qrTile
                }
                ErrorLine { objectName: "tvChooseError"; text: page.tv.errorText }
            }
            // email
            Column {
                visible: page.view === "email"
                spacing: 16
                KitText { objectName: "tvEmailTitle"; text: page.t("email_sign_in"); color: "white"; font.pixelSize: 26; font.weight: Font.DemiBold }
                // The e-mail field: up and down move the focus; left and right only at the ends of
                // the text (else the caret moves); OK only drops the focus and gives it back.
                Rectangle {
                    id: emailField
                    readonly property alias inputItem: emailInput
                    width: 360; height: 52; radius: 12
                    color: "#FF121214"
                    border.width: 2
                    border.color: emailInput.activeFocus ? "white" : "transparent"
                    TextInput {
                        id: emailInput
                        objectName: "tvEmailInput"
                        anchors.fill: parent
                        anchors.leftMargin: 16; anchors.rightMargin: 16
                        verticalAlignment: TextInput.AlignVCenter
                        color: "white"
                        font.pixelSize: 17
                        clip: true
                        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                        text: page.tv.email
                        onTextEdited: page.tv.setEmail(text)
                        onAccepted: page.tv.sendEmail()
                        Keys.priority: Keys.BeforeItem
                        Keys.onPressed: function(e) {
                            // The remote's OK asks for the on-screen keyboard again; the keyboard's
                            // own submit (Return, Enter) sends the address (onAccepted).
                            if (e.key === Qt.Key_Select) {
                                e.accepted = true
                                emailInput.focus = false
                                Qt.callLater(function() { emailInput.forceActiveFocus() })
                            } else if (e.key === Qt.Key_Down) {
                                e.accepted = true; continueButton.forceActiveFocus()
                            } else if (e.key === Qt.Key_Up) {
                                e.accepted = true; skipButton.forceActiveFocus()
                            } else if ((e.key === Qt.Key_Left || e.key === Qt.Key_Right) && page.atVisualEnd(emailInput, e.key === Qt.Key_Left)) {
                                // Left and right are the directions on screen (a text field keeps
                                // the key as pressed): the QR tile lies before the steps in the
                                // reading order, on the right in a mirrored layout.
                                if (page.towardsQr(emailInput, e.key)) {
                                    e.accepted = true; qrTile.forceActiveFocus()
                                } else {
                                    // Nothing stands on the far side of the field: the key is the field's.
                                    const next = emailInput.nextItemInFocusChain(true)
                                    const p = next ? next.mapToItem(emailInput, 0, 0) : null
                                    const beyond = p && (emailInput.LayoutMirroring.enabled ? p.x + next.width <= 0 : p.x >= emailInput.width)
                                    if (beyond) { e.accepted = true; next.forceActiveFocus() }
                                }
                            }
                        }
                    }
                    KitText {
                        anchors.fill: emailInput
                        verticalAlignment: Text.AlignVCenter
                        visible: emailInput.text.length === 0
                        text: page.t("email_address")
                        color: Theme.lightGrey
                        font.pixelSize: 17
                    }
                }
                ErrorLine { objectName: "tvEmailError"; text: page.tv.errorText }
                FocusPressable {
                    id: continueButton
                    objectName: "tvEmailContinue"
                    width: 360; height: 52
                    onActivated: page.tv.sendEmail()
                    KeyNavigation.up: emailInput; KeyNavigation.down: emailBack; KeyNavigation.left: qrTile
                    Rectangle {
                        width: 360; height: 52; radius: 26
                        color: Theme.accent
                        opacity: page.tv.busy ? 0.5 : 1
                        border.width: continueButton.focused ? 3 : 0
                        border.color: "white"
                        KitText { visible: !page.tv.busy; anchors.centerIn: parent; text: page.t("continue"); color: "black"; font.pixelSize: 17; font.weight: Font.DemiBold }
                        SmallSpinner { visible: page.tv.busy; anchors.centerIn: parent; colour: "black" }
                    }
                }
                TavoButton {
                    id: emailBack
                    objectName: "tvEmailBack"
                    label: page.t("tv_hint_back")
                    onActivated: page.tv.emailBack()
                    KeyNavigation.up: continueButton; KeyNavigation.left: qrTile
                }
            }
            // code
            Column {
                visible: page.view === "code"
                spacing: 16
                KitText { objectName: "tvCodeTitle"; text: page.t("enter_code", {"length": "6"}); color: "white"; font.pixelSize: 26; font.weight: Font.DemiBold }
                KitText {
                    objectName: "tvCodeSent"
                    width: 400; wrapMode: Text.Wrap; maximumLineCount: 3
                    text: page.t("verification_code_sent", {"email": page.tv.email.trim()})
                    color: Theme.lightGrey
                }
                CodeCellEntry {
                    id: codeInput
                    inputName: "tvCodeInput"
                    code: page.tv.code
                    onEdited: function(text) { page.tv.setCode(text) }
                    onSubmitted: page.tv.sendCode()
                    // Arrows move the focus to the neighbour; the remote's OK only drops and restores
                    // the focus (the keyboard's submit sends a complete code).
                    onKeyPressed: function(e) {
                        if (e.key === Qt.Key_Select) {
                            e.accepted = true
                            codeInput.focus = false
                            Qt.callLater(function() { codeInput.forceActiveFocus() })
                        } else if (e.key === Qt.Key_Down) {
                            e.accepted = true; (resendButton.visible ? resendButton : enterEmailButton).forceActiveFocus()
                        } else if ((e.key === Qt.Key_Left || e.key === Qt.Key_Right) && page.towardsQr(codeInput.inputItem, e.key)) {
                            e.accepted = true; qrTile.forceActiveFocus()
                        } else if (e.key === Qt.Key_Up) {
                            e.accepted = true; skipButton.forceActiveFocus()
                        }
                    }
                    cell: Rectangle {
                        objectName: "tvCodeCell"
                        width: 52; height: 64; radius: 10
                        color: Theme.darkGrey
                        border.width: page.tv.errorText !== "" || (codeInput.entryFocused && index === codeInput.code.length) ? 2 : 0
                        border.color: page.tv.errorText !== "" ? "#FFFF6B3D" : "white"
                        KitText {
                            anchors.centerIn: parent
                            text: codeInput.code.length > index ? codeInput.code.charAt(index) : ""
                            color: "white"; font.pixelSize: 28
                        }
                    }
                }
                ErrorLine { objectName: "tvCodeError"; text: page.tv.errorText }
                Row {
                    spacing: 16
                    TavoButton {
                        id: resendButton
                        objectName: "tvResend"
                        visible: page.tv.countdown < 1
                        label: page.t("resend_code")
                        onActivated: page.tv.resend()
                        KeyNavigation.up: codeInput; KeyNavigation.right: enterEmailButton; KeyNavigation.left: qrTile
                    }
                    Rectangle {
                        visible: page.tv.countdown >= 1
                        width: resendIn.implicitWidth + 32; height: 48; radius: 24
                        color: Theme.darkGrey
                        KitText {
                            id: resendIn
                            objectName: "tvResendIn"
                            anchors.centerIn: parent
                            text: page.t("resend_in") + " " + page.tv.countdown + "s"
                            color: Theme.lightGrey
                        }
                    }
                    TavoButton {
                        id: enterEmailButton
                        objectName: "tvEnterEmail"
                        label: page.t("enter_email")
                        onActivated: page.tv.enterEmail()
                        KeyNavigation.up: codeInput; KeyNavigation.left: resendButton.visible ? resendButton : qrTile
                    }
                }
            }
            // the QR code of a browser sign-in
            Column {
                visible: page.view === "oauthQr"
                spacing: 14
                KitText {
                    objectName: "tvOauthTitle"
                    text: page.t(page.tv.selectedMethod === "apple" ? "continue_with_apple" : "continue_with_google")
                    color: "white"; font.pixelSize: 26; font.weight: Font.DemiBold
                }
                QrTile {
                    id: oauthTile
                    objectName: "tvOauthTile"
                    payload: page.tv.oauthUrl
                    phase: page.phase
                    failedText: page.t("tv_qr_load_failed")
                    onActivated: page.tv.activateQr()
                    KeyNavigation.down: oauthBack; KeyNavigation.left: qrTile
                }
                KitText {
                    objectName: "tvOauthHint"
                    width: 400; wrapMode: Text.Wrap; maximumLineCount: 3
                    text: page.phase === "scannedWaiting" ? page.t("tv_qr_scanned_hint")
                        : page.t("tv_oauth_qr_hint", {"provider": page.tv.selectedMethod === "apple" ? "Apple" : "Google"})
                    color: page.phase === "scannedWaiting" ? Theme.accent : Theme.lightGrey
                }
                TvQrCountdown {
                    visible: page.phase === "showing" && counting
                    text: page.tv.refreshText
                }
                ErrorLine { objectName: "tvOauthError"; text: page.tv.errorText !== "" ? page.tv.errorText : page.tv.qrMessage }
                TavoButton {
                    id: oauthBack
                    objectName: "tvOauthBack"
                    label: page.t("tv_hint_back")
                    onActivated: page.tv.oauthBack()
                    KeyNavigation.up: oauthTile; KeyNavigation.left: qrTile
                }
            }
            // the account exists with other methods
            Column {
                visible: page.view === "accountExists"
                spacing: 16
                KitText { objectName: "tvExistsTitle"; text: page.t("account_already_exists_title"); color: "white"; font.pixelSize: 26; font.weight: Font.DemiBold }
                KitText { objectName: "tvExistsText"; width: 400; wrapMode: Text.Wrap; maximumLineCount: 3; text: page.tv.accountExistsText; color: Theme.lightGrey }
                Repeater {
                    id: switches
                    model: page.view === "accountExists" ? page.tv.accountExistsSwitches : []
                    Pill {
                        objectName: "tvExistsSwitch_" + modelData.type
                        label: modelData.label
                        onActivated: page.tv.chooseOtherMethod(modelData.type)
                        KeyNavigation.left: qrTile
                    }
                }
                Pill {
                    id: existsContinue
                    objectName: "tvExistsContinue"
                    label: page.tv.accountExistsContinue
                    loading: page.tv.continuing
                    onActivated: page.tv.continueSameMethod()
                    KeyNavigation.left: qrTile; KeyNavigation.down: existsBack
                }
                ErrorLine { objectName: "tvExistsError"; text: page.tv.errorText }
                TavoButton {
                    id: existsBack
                    objectName: "tvExistsBack"
                    label: page.t("tv_hint_back")
                    onActivated: page.tv.back()
                    KeyNavigation.left: qrTile; KeyNavigation.up: existsContinue
                }
            }
        }
    }

    Row {
        id: keyHints
        objectName: "tvKeyHints"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 40
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 32
        Repeater {
            model: [["▲▼◀▶", "tv_hint_move"], ["OK", "tv_hint_select"], ["⟵", page.view === "choose" ? "skip" : "tv_hint_back"]]
            Row {
                spacing: 8
                ShortcutKeyCap { text: modelData[0] }
                KitText { text: page.t(modelData[1]); color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
            }
        }
    }
}
