import { mountPage } from './shared/mount';
import { ConsoleWindow } from './console/ConsoleWindow';

mountPage(ConsoleWindow);
