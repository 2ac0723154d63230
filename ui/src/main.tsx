import { mountPage } from './shared/mount';
import { MainWindow } from './main/MainWindow';

mountPage(MainWindow);
