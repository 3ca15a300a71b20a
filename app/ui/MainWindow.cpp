/*
 * Builds the window with one camera tab in place of the form's placeholder page, and acts as that
 * tab's callback: it colours the tab title by connection state and stores the blank-video choice
 * and passes it to every tab.
 */
#include "MainWindow.h"

#include <QCloseEvent>
#include <QTabBar>

#include "CameraTab.h"
#include "Settings.h"
#include "ui_MainWindow.h"

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow) {
    ui->setupUi(this);
    setWindowTitle("Tovra Webcam for Mac v2.4.2");
    QWidget* placeholder = ui->tabWidget->widget(0);
    ui->tabWidget->removeTab(0);
    // removeTab does not delete the page, so the placeholder is deleted here.
    delete placeholder;
    const int index = 0;
    ui->tabWidget->addTab(new CCameraTab(index, this), QString("Camera #%1").arg(index + 1));
}

MainWindow::~MainWindow() {
    // The tabs call back into this window; they go while it is still whole.
    while (ui->tabWidget->count() > 0) {
        QWidget* page = ui->tabWidget->widget(0);
        ui->tabWidget->removeTab(0);
        delete page;
    }
}

CCameraTab* MainWindow::CameraTab(int index) const {
    return qobject_cast<CCameraTab*>(ui->tabWidget->widget(index));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The first close only hides the window and ignores the event; a close of an already hidden
    // window goes to the base class.
    if (isHidden()) {
        QMainWindow::closeEvent(event);
        return;
    }
    hide();
    event->ignore();
}

void MainWindow::CameraConnected(int index, const std::string&) {
    ui->tabWidget->tabBar()->setTabTextColor(index, Qt::darkGreen);
}

void MainWindow::CameraDisconnected(int index) {
    ui->tabWidget->tabBar()->setTabTextColor(index, Qt::black);
}

void MainWindow::BlankVideoChanged(bool blank) {
    settings::SetBlankVideo(blank);
    for (int i = 0; i < ui->tabWidget->count(); ++i)
        if (CCameraTab* tab = CameraTab(i)) tab->ApplyBlankVideo(blank);
}
