import { StrictMode, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import '@fontsource-variable/inter/wght.css';
import '@fontsource-variable/bricolage-grotesque/wght.css';
import './styles.css';
import '../bridge';
import { hardenWebView } from './harden';

/** Start-up of a page: harden the web view, then render its root view into #root. */
export function mountPage(Root: ComponentType): void {
  hardenWebView(document);
  const container = document.getElementById('root');
  if (!container) throw new Error('the page has no #root element');
  createRoot(container).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
}
